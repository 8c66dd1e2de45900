#include "fleet/builds/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "fleet/builds/queue.hpp"
#include "fleet/builds/store.hpp"
#include "fleet/builds/store/publishing.hpp"
#include "fleet/events/events.hpp"

namespace hub::fleet::builds::jobs {

namespace {

constexpr std::string_view kPublishing = "The hub is publishing this job.";
constexpr std::string_view kNotUploading = "Upload the files while the job is uploading.";

}  // namespace

void BuildQueue::announce(std::vector<BuildJob> changed) const {
    for (BuildJob& job : changed) {
        updates.publish(JobUpdate{std::move(job), {}});
    }
}

asio::awaitable<std::expected<void, Error>> record_failure(pg::Executor db,
                                                           events::AfterCommit& signals,
                                                           BuildJob job) {
    events::NewEvent event;
    event.at = job.state_changed_at;
    event.severity = events::Severity::Error;
    event.source = events::Source::Hub;
    event.actor = events::ActorKind::Hub;
    event.message =
        fmt::format("The build of {} for {} failed: {}.", version::to_string(job.version),
                    stored(job.target), job.failure_reason.value_or(std::string()));
    auto written = co_await events::record(db, signals, event);
    if (!written) {
        co_return std::unexpected(Error::events(std::move(written.error())));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<BuildJob, Error>> extend_uploading(pg::Executor db, BuildJobId id,
                                                                 Builder caller, Instant now) {
    auto locked = co_await store::job_locked(db, id);
    if (!locked) {
        co_return std::unexpected(std::move(locked.error()));
    }
    if (!*locked) {
        co_return std::unexpected(Error::not_found(Missing{id}));
    }
    auto publishing = co_await store::publishing::is_publishing(db, id);
    if (!publishing) {
        co_return std::unexpected(std::move(publishing.error()));
    }
    if (*publishing) {
        co_return std::unexpected(Error::conflict(kPublishing));
    }
    const Report renewal{id, std::nullopt, {}, std::nullopt};
    auto reported = queue::report(**locked, caller.id, renewal, now);
    if (auto* refusal = std::get_if<queue::Refusal>(&reported)) {
        co_return std::unexpected(refused(*refusal));
    }
    if ((*locked)->state != JobState::Uploading) {
        co_return std::unexpected(Error::conflict(kNotUploading));
    }
    co_return std::move(std::get<BuildJob>(reported));
}

bool same_files(std::vector<UploadedFile> reported, const std::vector<UploadedFile>& granted) {
    std::stable_sort(reported.begin(), reported.end(),
                     [](const UploadedFile& a, const UploadedFile& b) { return a.name < b.name; });
    return reported == granted;
}

}  // namespace hub::fleet::builds::jobs
