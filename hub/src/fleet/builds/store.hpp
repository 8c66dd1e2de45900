#pragma once

// The build queue's jobs in the `builds` schema: the one job read every job
// query starts with, the row it gives and its conversion, the write of a job
// back, and the locking read of one job. Statements run on the executor they
// are given, normally the caller's transaction.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "pg/rows.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds::store {

namespace asio = boost::asio;

// Every job query: the job with its release's commit; callers append their
// own condition and order.
inline constexpr std::string_view kJobQueryHead =
    "SELECT j.id, j.release_id, j.target, j.version, r.commit_sha, j.state, j.failure_reason, "
    "j.attempts, j.builder_id, j.builder_name, j.lease_ends_at, j.log_sequence, j.created_at, "
    "j.queued_at, j.claimed_at, j.building_at, j.uploading_at, j.published_at, j.failed_at, "
    "j.cancelled_at, j.state_changed_at FROM builds.jobs j JOIN builds.releases r ON r.id = "
    "j.release_id ";

// One row of the job query, as stored.
struct JobRow {
    BuildJobId id;
    ReleaseId release_id;
    std::string target;
    std::string version;
    std::string commit_sha;
    std::string state;
    std::optional<std::string> failure_reason;
    std::int32_t attempts = 0;
    std::optional<BuilderId> builder_id;
    std::optional<std::string> builder_name;
    std::optional<Instant> lease_ends_at;
    std::int64_t log_sequence = 0;
    Instant created_at{};
    Instant queued_at{};
    std::optional<Instant> claimed_at;
    std::optional<Instant> building_at;
    std::optional<Instant> uploading_at;
    std::optional<Instant> published_at;
    std::optional<Instant> failed_at;
    std::optional<Instant> cancelled_at;
    Instant state_changed_at{};
};

// The rows of a job query; a column that does not decode is a database error.
std::expected<std::vector<JobRow>, Error> job_rows(const pg::Rows& rows);

// Unreadable for a target, version or state the model does not know, or
// attempts outside 0 to 255.
std::expected<BuildJob, Error> to_job(JobRow row);

// Each row converted in order; the first that does not convert fails all.
std::expected<std::vector<BuildJob>, Error> read_all(std::vector<JobRow> rows);

// Writes the job's state, reason, lease, builder, log position and times
// back; the publishing hold stays only while the job is uploading. An id
// that matches no row changes nothing.
asio::awaitable<std::expected<void, Error>> save(pg::Executor db, BuildJob job);

// The job, its row locked until the transaction ends (waiting for another
// holder); none when there is no such job.
asio::awaitable<std::expected<std::optional<BuildJob>, Error>> job_locked(pg::Executor db,
                                                                          BuildJobId id);

// Every job whose lease ended at or before `now`, the earliest first, each
// locked; jobs another transaction holds are skipped.
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> ended_leases(pg::Executor db,
                                                                          Instant now);

// Whether the builder holds a lease that ends after `now`.
asio::awaitable<std::expected<bool, Error>> holds_lease(pg::Executor db, BuilderId builder,
                                                        Instant now);

// The oldest queued job of one of the targets (equal creation times by id),
// locked; a job another transaction holds is skipped. None for no targets.
asio::awaitable<std::expected<std::optional<BuildJob>, Error>> oldest_queued(
    pg::Executor db, std::vector<Target> targets);

}  // namespace hub::fleet::builds::store
