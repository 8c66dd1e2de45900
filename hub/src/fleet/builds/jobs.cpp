/*
 * Wraps the queue's state rules in database transactions. claim, expire_leases, report and
 * report_uploaded each begin a transaction, run steps that write through it without committing,
 * and close it with finish; job updates are published only after that succeeds. An error returned
 * by any step therefore undoes everything the operation wrote, events included. Steps that act on
 * a builder's job take the job's lock first, then refuse if it is being published, and then let
 * queue::report decide on the caller and the lease.
 */
#include "fleet/builds/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "fleet/builds/log_lines.hpp"
#include "fleet/builds/queue.hpp"
#include "fleet/builds/store.hpp"
#include "fleet/builds/store/builders.hpp"
#include "fleet/builds/store/logs.hpp"
#include "fleet/builds/store/publishing.hpp"
#include "fleet/builds/upload.hpp"
#include "fleet/events/events.hpp"
#include "runtime/blocking.hpp"

namespace hub::fleet::builds::jobs {

namespace {

constexpr std::string_view kPublishing = "The hub is publishing this job.";
constexpr std::string_view kNotUploading = "Upload the files while the job is uploading.";
constexpr std::string_view kNotEnrolled = "This builder is not enrolled.";
constexpr std::string_view kNotGranted = "Report the files the upload URLs were given for.";

using Done = std::expected<void, Error>;

// The error of a failed step, or nothing.
template <class T>
std::optional<Error> failed(std::expected<T, Error>& result) {
    if (result) {
        return std::nullopt;
    }
    return std::move(result.error());
}

// A transaction begun on the pool, or the database error.
asio::awaitable<std::expected<pg::Transaction, Error>> begun(const pg::Pool& pool) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    co_return std::move(*tx);
}

// The body's value once `ended` committed it, or the error that ended it.
template <class T>
asio::awaitable<std::expected<T, Error>> finish(pg::Transaction& tx, events::AfterCommit& signals,
                                                std::expected<T, Error> body) {
    Done outcome;
    if (!body) {
        outcome = std::unexpected(body.error());
    }
    auto closed = co_await ended(tx, signals, std::move(outcome));
    if (!closed) {
        co_return std::unexpected(std::move(closed.error()));
    }
    co_return std::move(body);
}

}  // namespace

void BuildQueue::announce(std::vector<BuildJob> changed) const {
    for (BuildJob& job : changed) {
        updates.publish(JobUpdate{std::move(job), {}});
    }
}

// Writes through the caller's executor, so a rollback drops the event together with the state
// change it reports. Call it with the job as it is after the transition: the event takes its time
// from `state_changed_at` and its text from `failure_reason`.
asio::awaitable<std::expected<void, Error>> record_failure(pg::Executor db,
                                                           events::AfterCommit& signals,
                                                           BuildJob job) {
    events::NewEvent event;
    event.at = job.state_changed_at;
    event.severity = events::Severity::Error;
    event.source = events::Source::Hub;
    event.actor = events::ActorKind::Hub;
    // Most reasons are sentences already: the message ends in one stop.
    const std::string reason = job.failure_reason.value_or(std::string());
    const bool ended = reason.ends_with('.') || reason.ends_with('!') || reason.ends_with('?');
    event.message =
        fmt::format("The build of {} for {} failed: {}{}", version::to_string(job.version),
                    stored(job.target), reason, ended ? "" : ".");
    auto written = co_await events::record(db, signals, event);
    if (!written) {
        co_return std::unexpected(Error::events(std::move(written.error())));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<BuildJob, Error>> extend_uploading(pg::Executor db, BuildJobId id,
                                                                 Builder caller, Instant now) {
    // The lock comes before the publishing check because report_uploaded also passes through here
    // before it hands a job over: of two upload reports for one job, the second waits for the
    // first and then sees that the job is being published.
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
    // A report with nothing but the job's id: it runs the same checks on caller and lease as a
    // progress report and renews the lease, without a new state or lines.
    const Report renewal{id, std::nullopt, {}, std::nullopt};
    auto reported = queue::report(**locked, caller.id, renewal, now);
    if (auto* refusal = std::get_if<queue::Refusal>(&reported)) {
        co_return std::unexpected(refused(*refusal));
    }
    // Checked after the refusals, so a caller that may not report on the job gets that answer
    // rather than a hint about its state. The renewed job is returned unsaved; hand_over saves it.
    if ((*locked)->state != JobState::Uploading) {
        co_return std::unexpected(Error::conflict(kNotUploading));
    }
    co_return std::move(std::get<BuildJob>(reported));
}

// Only the reported list is sorted, hence the copy; `granted` must already be in name order or
// equal sets would differ. Reported [b, a] against granted [a, b] matches, while [a, a, b] does
// not, because the comparison also covers the length.
bool same_files(std::vector<UploadedFile> reported, const std::vector<UploadedFile>& granted) {
    std::stable_sort(reported.begin(), reported.end(),
                     [](const UploadedFile& a, const UploadedFile& b) { return a.name < b.name; });
    return reported == granted;
}

asio::awaitable<std::expected<void, Error>> ended(pg::Transaction& tx, events::AfterCommit& signals,
                                                  std::expected<void, Error> body) {
    if (body) {
        // Committing through events::commit rather than on the transaction itself is what releases
        // the held signals. The rollback path below leaves them unsent.
        auto committed = co_await events::commit(tx, signals);
        if (!committed) {
            co_return std::unexpected(Error::database(std::move(committed.error())));
        }
        co_return Done{};
    }
    auto rolled = co_await tx.rollback();
    if (!rolled) {
        co_return std::unexpected(Error::database(std::move(rolled.error())));
    }
    co_return std::move(body);
}

// All lapsed jobs share the caller's transaction: if one cannot be saved or its event cannot be
// written, none of them is changed. The jobs are returned in their new state, in the order the
// store gave them, for the caller to announce after the commit.
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> expire_in(pg::Executor db,
                                                                       events::AfterCommit& signals,
                                                                       Instant now) {
    auto lapsed = co_await store::ended_leases(db, now);
    if (!lapsed) {
        co_return std::unexpected(std::move(lapsed.error()));
    }
    std::vector<BuildJob> out;
    out.reserve(lapsed->size());
    for (const BuildJob& job : *lapsed) {
        BuildJob next = queue::expire(job, now);
        auto saved = co_await store::save(db, next);
        if (auto e = failed(saved)) {
            co_return std::unexpected(std::move(*e));
        }
        // queue::expire either puts the job back in the queue or fails it; only the failure is
        // worth an event.
        if (next.state == JobState::Failed) {
            auto recorded = co_await record_failure(db, signals, next);
            if (auto e = failed(recorded)) {
                co_return std::unexpected(std::move(*e));
            }
        }
        out.push_back(std::move(next));
    }
    co_return out;
}

asio::awaitable<std::expected<Claimed, Error>> claim_in(pg::Executor db,
                                                        events::AfterCommit& signals,
                                                        Builder builder, Instant now) {
    // Locked before the lease check, so that two claims by the same builder run one after the
    // other and cannot both find it without a lease. A builder that is no longer there is refused
    // before anything is written.
    auto locked = co_await store::builders::lock(db, builder.id);
    if (!locked) {
        co_return std::unexpected(std::move(locked.error()));
    }
    if (!*locked) {
        co_return std::unexpected(Error::forbidden(kNotEnrolled));
    }
    Claimed out;
    // Leases are ended before the two queries below, so a job this sweep queues again can be
    // handed out by the same claim, and a lapsed lease of this builder does not stand in its way.
    auto expired = co_await expire_in(db, signals, now);
    if (!expired) {
        co_return std::unexpected(std::move(expired.error()));
    }
    out.expired = std::move(*expired);
    auto holds = co_await store::holds_lease(db, builder.id, now);
    if (!holds) {
        co_return std::unexpected(std::move(holds.error()));
    }
    if (*holds) {
        // A success without a job, not an error: the claim still has to commit the leases it ended
        // above. The same holds when nothing is queued.
        co_return out;
    }
    auto oldest = co_await store::oldest_queued(db, queue::buildable(builder.os, builder.arch));
    if (!oldest) {
        co_return std::unexpected(std::move(oldest.error()));
    }
    if (!*oldest) {
        co_return out;
    }
    BuildJob claimed = queue::claim(**oldest, builder, now);
    auto saved = co_await store::save(db, claimed);
    if (auto e = failed(saved)) {
        co_return std::unexpected(std::move(*e));
    }
    // Forgets a key block left open by the log of an earlier attempt. Otherwise the cleaning in
    // report_in would take the new attempt's first lines for the rest of that block and could drop
    // them.
    auto cleared = co_await store::logs::set_open_key_block(db, claimed.id, std::nullopt);
    if (auto e = failed(cleared)) {
        co_return std::unexpected(std::move(*e));
    }
    out.claimed = std::move(claimed);
    co_return out;
}

asio::awaitable<std::expected<std::optional<BuildJob>, Error>> claim(BuildQueue queue,
                                                                     Builder builder, Instant now) {
    auto tx = co_await begun(queue.pool);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    events::AfterCommit signals(queue.bus);
    auto body = co_await claim_in(*tx, signals, std::move(builder), now);
    auto done = co_await finish(*tx, signals, std::move(body));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    // The ended leases are announced before the claim because one job can be in both: it lapses,
    // is queued again and is handed out here. Watchers must see the claimed state last.
    std::vector<BuildJob> changed = std::move(done->expired);
    if (done->claimed) {
        // A copy, since the claimed job is also the return value.
        changed.push_back(*done->claimed);
    }
    queue.announce(std::move(changed));
    co_return std::move(done->claimed);
}

asio::awaitable<std::expected<void, Error>> expire_leases(BuildQueue queue, Instant now) {
    auto tx = co_await begun(queue.pool);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    events::AfterCommit signals(queue.bus);
    auto body = co_await expire_in(*tx, signals, now);
    auto done = co_await finish(*tx, signals, std::move(body));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    queue.announce(std::move(*done));
    co_return Done{};
}

// Changes `job` in memory only, so the caller has to save it afterwards, as report_in does;
// without that the next report would number its lines from the old sequence again. No lines means
// no write and an unchanged sequence.
asio::awaitable<std::expected<std::vector<LogLine>, Error>> append(pg::Executor db, BuildJob& job,
                                                                   std::vector<std::string> lines) {
    std::vector<LogLine> stored;
    if (lines.empty()) {
        co_return stored;
    }
    const std::int64_t last = job.log_sequence;
    auto written = co_await store::logs::append(db, job.id, last, lines);
    if (auto e = failed(written)) {
        co_return std::unexpected(std::move(*e));
    }
    stored.reserve(lines.size());
    std::int64_t sequence = last;
    for (std::string& text : lines) {
        // Numbers go on from the job's last line: with `log_sequence` at 41, two lines become 42
        // and 43, and the job is left at 43. The texts are moved out here, which is why the store
        // was given them first.
        stored.push_back(LogLine{++sequence, std::move(text)});
    }
    job.log_sequence = sequence;
    co_return stored;
}

// Order matters in this step. The decision on the job comes before any log work, the cleaned lines
// are appended before the job is saved because append moves its sequence on, and the failure event
// is written last from the saved job.
asio::awaitable<std::expected<Reported, Error>> report_in(pg::Executor db,
                                                          events::AfterCommit& signals,
                                                          Builder builder, Report report,
                                                          ReadLines read, Instant now) {
    auto locked = co_await store::job_locked(db, report.job);
    if (!locked) {
        co_return std::unexpected(std::move(locked.error()));
    }
    if (!*locked) {
        co_return std::unexpected(Error::not_found(Missing{report.job}));
    }
    auto publishing = co_await store::publishing::is_publishing(db, report.job);
    if (!publishing) {
        co_return std::unexpected(std::move(publishing.error()));
    }
    if (*publishing) {
        co_return std::unexpected(Error::conflict(kPublishing));
    }
    auto decided = queue::report(**locked, builder.id, report, now);
    if (auto* refusal = std::get_if<queue::Refusal>(&decided)) {
        co_return std::unexpected(refused(*refusal));
    }
    BuildJob job = std::move(std::get<BuildJob>(decided));
    // Whether the previous report ended inside a private key block. Builders send logs in parts,
    // so a key can begin in one report and end in the next; the stored block lets the cleaning go
    // on where it stopped.
    auto block = co_await store::logs::open_key_block(db, job.id);
    if (!block) {
        co_return std::unexpected(std::move(block.error()));
    }
    if (!read) {
        co_return std::unexpected(Error::validation({std::move(read.error())}));
    }
    auto cleaned = log_lines::clean_read(*read, *block);
    // Written only when the cleaning changed it, which spares the usual report, with no key in it,
    // a database write.
    if (cleaned.block != *block) {
        auto set = co_await store::logs::set_open_key_block(db, job.id, cleaned.block);
        if (auto e = failed(set)) {
            co_return std::unexpected(std::move(*e));
        }
    }
    auto lines = co_await append(db, job, std::move(cleaned.lines));
    if (!lines) {
        co_return std::unexpected(std::move(lines.error()));
    }
    auto saved = co_await store::save(db, job);
    if (auto e = failed(saved)) {
        co_return std::unexpected(std::move(*e));
    }
    if (job.state == JobState::Failed) {
        auto recorded = co_await record_failure(db, signals, job);
        if (auto e = failed(recorded)) {
            co_return std::unexpected(std::move(*e));
        }
    }
    co_return Reported{std::move(job), std::move(*lines)};
}

asio::awaitable<std::expected<Reported, Error>> report(BuildQueue queue, Builder builder,
                                                       Report report, Instant now) {
    // The lines are read on a worker, before the transaction: reading a
    // report of long lines takes its time, which neither a thread that
    // serves other requests nor a database connection waits out. Its
    // refusal, if any, comes where the lines are stored, after the job's.
    auto work = [lines = std::move(report.log_lines)]() { return log_lines::read_all(lines); };
    ReadLines read = co_await runtime::blocking(std::move(work));
    // The lines were moved into the worker's task. A moved-from vector has no specified contents,
    // so it is emptied before the report goes on to queue::report.
    report.log_lines.clear();
    auto tx = co_await begun(queue.pool);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    events::AfterCommit signals(queue.bus);
    auto body = co_await report_in(*tx, signals, std::move(builder), std::move(report),
                                   std::move(read), now);
    auto done = co_await finish(*tx, signals, std::move(body));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    // Published with the stored lines, numbered and cleaned, never those the builder sent. Both
    // are copied because the same result is returned.
    queue.updates.publish(JobUpdate{done->job, done->lines});
    co_return std::move(*done);
}

asio::awaitable<std::expected<BuildJob, Error>> hand_over(pg::Executor db, BuildJob job,
                                                          std::vector<UploadedFile> files,
                                                          std::string feed, Instant now) {
    auto granted = co_await store::publishing::files_of(db, job.id);
    if (!granted) {
        co_return std::unexpected(std::move(granted.error()));
    }
    // Without the first test, an empty report for a job that was granted no files would match, as
    // two empty lists are equal.
    if (granted->empty() || !same_files(std::move(files), *granted)) {
        co_return std::unexpected(
            Error::validation({api_errors::FieldError::make("files", kNotGranted)}));
    }
    auto stored = co_await store::publishing::put_feed(db, job.id, std::move(feed), now);
    if (auto e = failed(stored)) {
        co_return std::unexpected(std::move(*e));
    }
    // Stores the job as extend_uploading renewed it. The feed, the job and the hand-over below
    // stand or fall together: an error in any of them makes the caller roll back all three.
    auto saved = co_await store::save(db, job);
    if (auto e = failed(saved)) {
        co_return std::unexpected(std::move(*e));
    }
    auto taken = co_await store::publishing::hand_over(db, job.id, now);
    if (auto e = failed(taken)) {
        co_return std::unexpected(std::move(*e));
    }
    // The saved job carried the renewed lease; the copy returned, which report_uploaded publishes,
    // must show none, since the job is now the hub's and no longer the builder's.
    job.lease_ends_at.reset();
    co_return job;
}

asio::awaitable<std::expected<BuildJob, Error>> report_uploaded(BuildQueue queue, Builder builder,
                                                                Upload upload, Instant now) {
    // Files and feed are checked before the transaction begins, so a malformed report takes no
    // connection and no lock. The files are compared with the grant later, under the job's lock.
    auto files = upload::files(std::move(upload.files));
    if (!files) {
        co_return std::unexpected(Error::validation({std::move(files.error())}));
    }
    auto feed = upload::feed(upload.feed);
    if (!feed) {
        co_return std::unexpected(Error::validation({std::move(feed.error())}));
    }
    auto tx = co_await begun(queue.pool);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    events::AfterCommit signals(queue.bus);
    std::expected<BuildJob, Error> body = co_await extend_uploading(*tx, upload.job, builder, now);
    // A refusal from extend_uploading stays in `body` and skips the hand-over, but still goes
    // through finish, which rolls the transaction back and returns it. The result of the hand-over
    // takes its place otherwise.
    if (body) {
        BuildJob extended = std::move(*body);
        body =
            co_await hand_over(*tx, std::move(extended), std::move(*files), std::move(*feed), now);
    }
    auto done = co_await finish(*tx, signals, std::move(body));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    queue.updates.publish(JobUpdate{*done, {}});
    co_return std::move(*done);
}

}  // namespace hub::fleet::builds::jobs
