/*
 * Moves build jobs between builds.jobs and BuildJob values. Reads share one path: a condition is
 * appended to kJobQueryHead, job_rows() types the cells, and read_all() passes each row to
 * to_job(), which checks the stored words and ranges. save() writes a changed job back by its id.
 * The reads that give jobs to be changed also lock their rows, so they belong in the same
 * transaction as the save that follows.
 */
#include "fleet/builds/store.hpp"

#include <limits>
#include <tuple>
#include <utility>

namespace hub::fleet::builds::store {

namespace {

// Release, target, version, commit and creation time are left out, as they do not change after the
// insert. The two publishing columns have no field in BuildJob: they keep their value while the
// new state is uploading and become null in any other, since a CASE without ELSE gives null.
constexpr std::string_view kSave =
    "UPDATE builds.jobs SET state = $2, failure_reason = $3, attempts = $4, builder_id = $5, "
    "builder_name = $6, lease_ends_at = $7, log_sequence = $8, queued_at = $9, claimed_at = $10, "
    "building_at = $11, uploading_at = $12, published_at = $13, failed_at = $14, "
    "cancelled_at = $15, state_changed_at = $16, "
    "publishing_since = CASE WHEN $2 = 'uploading' THEN publishing_since END, "
    "publish_held_until = CASE WHEN $2 = 'uploading' THEN publish_held_until END "
    "WHERE id = $1";

// `OF j` limits the lock to the job's own row. Without SKIP LOCKED this waits for another holder,
// so the caller then sees the row as that holder left it.
constexpr std::string_view kLockedCondition = "WHERE j.id = $1 FOR UPDATE OF j";
// Jobs without a lease never match, since a comparison with null is not true. Rows locked
// elsewhere, such as by a report in progress, are passed over and can be found by a later call.
constexpr std::string_view kEndedCondition =
    "WHERE j.lease_ends_at <= $1 ORDER BY j.lease_ends_at, j.id FOR UPDATE OF j SKIP LOCKED";
// SKIP LOCKED lets two builders claim at once and get different jobs instead of waiting for each
// other. The order is by created_at and not queued_at, so a job queued again after a lost lease
// keeps its place ahead of newer ones.
constexpr std::string_view kOldestCondition =
    "WHERE j.state = 'queued' AND j.target = ANY($1::text[]) ORDER BY j.created_at, j.id "
    "LIMIT 1 FOR UPDATE OF j SKIP LOCKED";
// Strictly later than now: at the end instant itself the lease no longer counts, and
// kEndedCondition picks the job up.
constexpr std::string_view kHoldsLease =
    "SELECT EXISTS (SELECT 1 FROM builds.jobs WHERE builder_id = $1 AND lease_ends_at > $2)";

using Opt = std::optional<Instant>;

// The jobs a job query with `condition` gives.
template <class... A>
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> jobs_where(pg::Executor db,
                                                                        std::string_view condition,
                                                                        A... args) {
    // Only this file's constants are joined into the text; values travel separately as $1 and so
    // on. The conditions rely on the query head naming the jobs table `j`.
    const std::string sql = std::string(kJobQueryHead) + std::string(condition);
    auto rows = co_await db.query(sql, args...);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    auto read = job_rows(*rows);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    co_return read_all(std::move(*read));
}

}  // namespace

// Types the cells only; whether the words in them make sense is left to to_job().
std::expected<std::vector<JobRow>, Error> job_rows(const pg::Rows& rows) {
    std::vector<JobRow> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
        // Cells are matched by position, so this type list must follow the column order of
        // kJobQueryHead.
        auto cells = row.as<BuildJobId, ReleaseId, std::string, std::string, std::string,
                            std::string, std::optional<std::string>, std::int32_t,
                            std::optional<BuilderId>, std::optional<std::string>, Opt, std::int64_t,
                            Instant, Instant, Opt, Opt, Opt, Opt, Opt, Opt, Instant>();
        if (!cells) {
            return std::unexpected(Error::database(std::move(cells.error())));
        }
        auto& [id, release_id, target, version, commit_sha, state, failure_reason, attempts,
               builder_id, builder_name, lease_ends_at, log_sequence, created_at, queued_at,
               claimed_at, building_at, uploading_at, published_at, failed_at, cancelled_at,
               state_changed_at] = *cells;
        // Also filled by position. Several neighbours share a type, so swapping two times here or
        // in the binding above would compile and silently mix them up.
        out.push_back(JobRow{id,
                             release_id,
                             std::move(target),
                             std::move(version),
                             std::move(commit_sha),
                             std::move(state),
                             std::move(failure_reason),
                             attempts,
                             builder_id,
                             std::move(builder_name),
                             lease_ends_at,
                             log_sequence,
                             created_at,
                             queued_at,
                             claimed_at,
                             building_at,
                             uploading_at,
                             published_at,
                             failed_at,
                             cancelled_at,
                             state_changed_at});
    }
    return out;
}

// Turns the stored words back into enum values and a Version. Any word that does not parse makes
// the whole row unreadable, with no default put in its place.
std::expected<BuildJob, Error> to_job(JobRow row) {
    auto target = target_from_stored(row.target);
    if (!target) {
        return std::unexpected(Error::unreadable());
    }
    auto version = version::parse(row.version);
    if (!version) {
        return std::unexpected(Error::unreadable());
    }
    auto state = state_from_stored(row.state);
    if (!state) {
        return std::unexpected(Error::unreadable());
    }
    // The column is read as a 32-bit number but the field holds 8 bits. Without this check a
    // stored 256 would become 0 in the cast below and give the job fresh attempts.
    if (row.attempts < 0 || row.attempts > std::numeric_limits<std::uint8_t>::max()) {
        return std::unexpected(Error::unreadable());
    }
    BuildJob job;
    job.id = row.id;
    job.release_id = row.release_id;
    job.target = *target;
    job.version = *version;
    job.commit_sha = std::move(row.commit_sha);
    job.state = *state;
    job.failure_reason = std::move(row.failure_reason);
    job.attempts = static_cast<std::uint8_t>(row.attempts);
    job.builder_id = row.builder_id;
    job.builder_name = std::move(row.builder_name);
    job.lease_ends_at = row.lease_ends_at;
    job.log_sequence = row.log_sequence;
    job.created_at = row.created_at;
    job.queued_at = row.queued_at;
    job.claimed_at = row.claimed_at;
    job.building_at = row.building_at;
    job.uploading_at = row.uploading_at;
    job.published_at = row.published_at;
    job.failed_at = row.failed_at;
    job.cancelled_at = row.cancelled_at;
    job.state_changed_at = row.state_changed_at;
    return job;
}

// All or nothing: one unreadable row fails the whole list, so callers never act on part of it. Row
// order is kept, which the ordered queries depend on.
std::expected<std::vector<BuildJob>, Error> read_all(std::vector<JobRow> rows) {
    std::vector<BuildJob> out;
    out.reserve(rows.size());
    for (JobRow& row : rows) {
        auto job = to_job(std::move(row));
        if (!job) {
            return std::unexpected(std::move(job.error()));
        }
        out.push_back(std::move(*job));
    }
    return out;
}

// The job is taken by value, so the coroutine owns it while the statement is awaited. Every column
// in kSave is overwritten, so the job should come from a read whose row lock is still held;
// otherwise a change made in between would be lost.
asio::awaitable<std::expected<void, Error>> save(pg::Executor db, BuildJob job) {
    const std::string_view state = stored(job.state);
    const auto attempts = static_cast<std::int32_t>(job.attempts);
    // The arguments follow $1 to $16 in kSave, and the times among them would swap unnoticed if
    // either order changed alone.
    auto done = co_await db.execute(
        kSave, job.id, state, job.failure_reason, attempts, job.builder_id, job.builder_name,
        job.lease_ends_at, job.log_sequence, job.queued_at, job.claimed_at, job.building_at,
        job.uploading_at, job.published_at, job.failed_at, job.cancelled_at, job.state_changed_at);
    if (!done) {
        co_return std::unexpected(Error::database(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

// Gives an error for a failed or unreadable read, an empty optional when no row has the id, and
// otherwise the job with its row locked.
asio::awaitable<std::expected<std::optional<BuildJob>, Error>> job_locked(pg::Executor db,
                                                                          BuildJobId id) {
    const std::string sql = std::string(kJobQueryHead) + std::string(kLockedCondition);
    auto rows = co_await db.query(sql, id);
    if (!rows) {
        co_return std::unexpected(Error::database(std::move(rows.error())));
    }
    auto read = job_rows(*rows);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    auto jobs = read_all(std::move(*read));
    if (!jobs) {
        co_return std::unexpected(std::move(jobs.error()));
    }
    if (jobs->empty()) {
        co_return std::nullopt;
    }
    co_return std::move(jobs->front());
}

// Returns every matching job not locked elsewhere, earliest lease end first, with the rows locked
// so that each can be expired and saved in the same transaction.
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> ended_leases(pg::Executor db,
                                                                          Instant now) {
    co_return co_await jobs_where(db, kEndedCondition, now);
}

// A plain read without a lock: the answer holds for the moment of the query and may change
// afterwards.
asio::awaitable<std::expected<bool, Error>> holds_lease(pg::Executor db, BuilderId builder,
                                                        Instant now) {
    auto held = co_await db.query_value<bool>(kHoldsLease, builder, now);
    if (!held) {
        co_return std::unexpected(Error::database(std::move(held.error())));
    }
    co_return *held;
}

asio::awaitable<std::expected<std::optional<BuildJob>, Error>> oldest_queued(
    pg::Executor db, std::vector<Target> targets) {
    // A platform that builds nothing has no job to find, so the database is not asked.
    if (targets.empty()) {
        co_return std::nullopt;
    }
    std::vector<std::string> words;
    // The query compares stored text, so each target is passed as the word its column holds.
    for (const Target t : targets) {
        words.emplace_back(stored(t));
    }
    auto jobs = co_await jobs_where(db, kOldestCondition, words);
    if (!jobs) {
        co_return std::unexpected(std::move(jobs.error()));
    }
    // Empty when no job of these targets is queued, and also when other transactions have locked
    // all that are.
    if (jobs->empty()) {
        co_return std::nullopt;
    }
    co_return std::move(jobs->front());
}

}  // namespace hub::fleet::builds::store
