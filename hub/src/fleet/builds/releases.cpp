/*
 * Creates releases, cancels queued jobs and reads the release list, joining the pure release rules
 * to the store's queries and the audit trail. Both changes use the one executor they are given for
 * locks, reads, writes and the audit entry, and return at the first error without undoing earlier
 * writes, so the caller must roll back on an error. They turn store errors into API errors, while
 * releases() passes them on as they are.
 */
#include "fleet/builds/releases.hpp"

#include <utility>
#include <vector>

#include "fleet/builds/graphql/error.hpp"
#include "fleet/builds/store.hpp"
#include "fleet/builds/store/releases.hpp"

namespace hub::fleet::builds {

namespace {

// Every creation takes it, and nothing else in the hub: two creations of
// one version cannot both pass the check.
constexpr std::string_view kReleaseLock =
    "SELECT pg_advisory_xact_lock(hashtextextended('builds:releases', 0))";

}  // namespace

asio::awaitable<api_errors::Result<Release>> create_release(pg::Executor db,
                                                            graphql::trail::Trail trail,
                                                            release::ReleaseInput input) {
    // Checked before the lock, so that input that cannot pass does not make other creations wait.
    auto valid = release::validate(input);
    if (!valid) {
        co_return std::unexpected(api_errors::invalid(std::move(valid.error())));
    }
    // Must come before the builds are read: no other creation can then add a job between that read
    // and the inserts below. The lock lasts until the transaction ends, so `db` has to be inside
    // one; otherwise it would be released with this statement.
    auto locked = co_await db.execute(kReleaseLock);
    if (!locked) {
        co_return std::unexpected(graphql::error::to_graphql(Error::database(locked.error())));
    }
    auto built = co_await store::releases::built(db);
    if (!built) {
        co_return std::unexpected(graphql::error::to_graphql(std::move(built.error())));
    }
    if (auto refused = release::check_new(valid->version, valid->targets, *built)) {
        co_return std::unexpected(api_errors::invalid({std::move(*refused)}));
    }
    // One instant serves the release and its jobs. Their created_at values are therefore equal,
    // and the queue picks among them by id.
    const Instant now = trail.now();
    Release made{ReleaseId::make(), valid->version, valid->commit, trail.op().name, now, {}};
    for (const Target target : valid->targets) {
        BuildJob job;
        job.id = BuildJobId::make();
        job.release_id = made.id;
        job.target = target;
        job.version = made.version;
        job.commit_sha = made.commit_sha;
        job.state = JobState::Queued;
        job.created_at = now;
        job.queued_at = now;
        job.state_changed_at = now;
        made.jobs.push_back(std::move(job));
    }
    // The release row goes in before its jobs, which refer to its id.
    auto stored_release = co_await store::releases::insert_release(db, made, trail.op().id.value);
    if (!stored_release) {
        co_return std::unexpected(graphql::error::to_graphql(std::move(stored_release.error())));
    }
    for (const BuildJob& job : made.jobs) {
        auto stored_job = co_await store::releases::insert_job(db, job);
        if (!stored_job) {
            co_return std::unexpected(graphql::error::to_graphql(std::move(stored_job.error())));
        }
    }
    // Written last and on the same executor, so the entry describes rows already stored and is
    // committed or rolled back with them.
    auto written = co_await trail.write(db, graphql::trail::release_created(made));
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return made;
}

asio::awaitable<api_errors::Result<BuildJob>> cancel_job(pg::Executor db,
                                                         graphql::trail::Trail trail,
                                                         BuildJobId id) {
    // The row stays locked from this read to the end of the transaction, so no builder can claim
    // the job between the state check and the save.
    auto read = co_await store::job_locked(db, id);
    if (!read) {
        co_return std::unexpected(graphql::error::to_graphql(std::move(read.error())));
    }
    // The outer result tells of a failed read; the inner optional is empty when no job has this
    // id.
    if (!*read) {
        co_return std::unexpected(graphql::error::to_graphql(Error::not_found(Missing{id})));
    }
    BuildJob job = std::move(**read);
    if (job.state != JobState::Queued) {
        co_return std::unexpected(graphql::error::to_graphql(Error::conflict(kOnlyQueued)));
    }
    // No lease needs clearing: a queued job has either never been claimed or had its lease and
    // builder id reset by queue::expire.
    job.state = JobState::Cancelled;
    job.cancelled_at = trail.now();
    job.state_changed_at = trail.now();
    auto saved = co_await store::save(db, job);
    if (!saved) {
        co_return std::unexpected(graphql::error::to_graphql(std::move(saved.error())));
    }
    auto written = co_await trail.write(db, graphql::trail::job_cancelled(job));
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return job;
}

asio::awaitable<std::expected<page::ReleasePage, Error>> releases(
    pg::Pool pool, std::size_t first, std::optional<std::string> after) {
    std::optional<page::Position> from;
    if (after) {
        auto at = page::position(*after);
        if (!at) {
            co_return std::unexpected(Error::validation({std::move(at.error())}));
        }
        from = *at;
    }
    // One row more than the page holds: a page of 20 asks for 21, and the extra row shows that
    // more releases follow.
    const auto limit = static_cast<std::int64_t>(first) + 1;
    auto read = co_await store::releases::releases_after(pool, from, limit);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    page::ReleasePage cut = page::split(std::move(*read), first);
    // Ids are collected after the split, so that jobs are read only for the releases on this page.
    std::vector<ReleaseId> ids;
    ids.reserve(cut.releases.size());
    for (const Release& r : cut.releases) {
        ids.push_back(r.id);
    }
    auto jobs = co_await store::releases::jobs_of(pool, std::move(ids));
    if (!jobs) {
        co_return std::unexpected(std::move(jobs.error()));
    }
    // One pass: each release takes the remaining jobs that are its own, in
    // read order (by the stored target text).
    std::vector<bool> taken(jobs->size(), false);
    for (Release& r : cut.releases) {
        for (std::size_t i = 0; i < jobs->size(); ++i) {
            // `taken` is tested first, so a job that has been moved out is not looked at again.
            if (!taken[i] && (*jobs)[i].release_id == r.id) {
                taken[i] = true;
                r.jobs.push_back(std::move((*jobs)[i]));
            }
        }
    }
    co_return cut;
}

}  // namespace hub::fleet::builds
