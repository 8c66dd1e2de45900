#pragma once

// The build queue's operations on the store: a builder's claim, progress
// report and upload report, the lease sweep, and the bookkeeping around the
// queue's transitions (the event of a failed build, the lease renewal of an
// upload-address request, the comparison of reported with granted files, and
// the queue handle that announces changed jobs). Each operation is one
// transaction; what it changed is announced after the commit.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "fleet/builds/error.hpp"
#include "fleet/builds/log_lines.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/updates.hpp"
#include "fleet/events/bus.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds::jobs {

namespace asio = boost::asio;

// What the queue operations reach the shared services through.
struct BuildQueue {
    pg::Pool pool;
    events::Bus bus;
    updates::Updates updates;

    // One update per job, in order, with no log lines. Called only once the
    // change is committed.
    void announce(std::vector<BuildJob> changed) const;
};

// Writes "The build of <version> for <target> failed: <reason>." (one full
// stop after a reason that ends in one) to the event log in the caller's
// transaction, at the job's state change, as the hub's
// own error; its signal waits in `signals` for the commit.
asio::awaitable<std::expected<void, Error>> record_failure(pg::Executor db,
                                                           events::AfterCommit& signals,
                                                           BuildJob job);

// The uploading job of `caller` with its lease renewed, for the caller to
// save in the same transaction: NotFound, "The hub is publishing this job.",
// the report's refusals, or "Upload the files while the job is uploading.".
asio::awaitable<std::expected<BuildJob, Error>> extend_uploading(pg::Executor db, BuildJobId id,
                                                                 Builder caller, Instant now);

// Whether the reported files, in any order, are exactly the granted ones
// (given in byte order of their names): names, sizes and digests alike.
bool same_files(std::vector<UploadedFile> reported, const std::vector<UploadedFile>& granted);

// Finishes an operation's transaction: commits when the body succeeded (a
// failed commit is the error), else rolls back and gives the body's error,
// or the rollback's when that fails too. The held signals go out only after
// a commit.
asio::awaitable<std::expected<void, Error>> ended(pg::Transaction& tx, events::AfterCommit& signals,
                                                  std::expected<void, Error> body);

// What one claim changed: the lapsed leases it ended, in order, and the job
// it handed out, if any.
struct Claimed {
    std::vector<BuildJob> expired;
    std::optional<BuildJob> claimed;
};

// The oldest queued job the builder's platform builds, under a lease of 90
// seconds; none when nothing waits or the builder holds a live lease. Every
// lapsed lease is ended first, whoever held it.
asio::awaitable<std::expected<std::optional<BuildJob>, Error>> claim(BuildQueue queue,
                                                                     Builder builder, Instant now);
asio::awaitable<std::expected<Claimed, Error>> claim_in(pg::Executor db,
                                                        events::AfterCommit& signals,
                                                        Builder builder, Instant now);

// Ends every lapsed lease that no other transaction holds: the job is queued
// again, or failed (with its event) on the third lapse.
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> expire_in(pg::Executor db,
                                                                       events::AfterCommit& signals,
                                                                       Instant now);

// One pass of the lease sweep, in its own transaction.
asio::awaitable<std::expected<void, Error>> expire_leases(BuildQueue queue, Instant now);

// A report and the lines it stored.
struct Reported {
    BuildJob job;
    std::vector<LogLine> lines;
};

// The lease holder's report: the lease renewed (or ended by a failure), the
// state moved on, the lines cleaned, stored and the log trimmed.
asio::awaitable<std::expected<Reported, Error>> report(BuildQueue queue, Builder builder,
                                                       Report report, Instant now);
// The lines of a report as read before its transaction.
using ReadLines = std::expected<std::vector<log_lines::ReadLine>, api_errors::FieldError>;
asio::awaitable<std::expected<Reported, Error>> report_in(pg::Executor db,
                                                          events::AfterCommit& signals,
                                                          Builder builder, Report report,
                                                          ReadLines read, Instant now);

// Stores cleaned lines after the job's last one, trims its log and moves its
// `log_sequence` on; the lines as stored.
asio::awaitable<std::expected<std::vector<LogLine>, Error>> append(pg::Executor db, BuildJob& job,
                                                                   std::vector<std::string> lines);

// A builder's report of its uploaded files with the proposed feed.
struct Upload {
    BuildJobId job;
    std::vector<UploadedFile> files;
    std::string feed;
};

// Checks the files and feed, then hands the uploading job to the publisher:
// the files must be exactly the grant; the feed is stored, the lease ends.
asio::awaitable<std::expected<BuildJob, Error>> report_uploaded(BuildQueue queue, Builder builder,
                                                                Upload upload, Instant now);
// The hand-over of a job `extend_uploading` gave, with the checked files
// and the compact feed.
asio::awaitable<std::expected<BuildJob, Error>> hand_over(pg::Executor db, BuildJob job,
                                                          std::vector<UploadedFile> files,
                                                          std::string feed, Instant now);

}  // namespace hub::fleet::builds::jobs
