#pragma once

// The bookkeeping around the queue's transitions: the event of a failed
// build, the lease renewal of an upload-address request, the comparison of
// reported with granted files, and the queue handle that announces changed
// jobs.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <vector>

#include "fleet/builds/error.hpp"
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

// Writes "The build of <version> for <target> failed: <reason>." to the event
// log in the caller's transaction, at the job's state change, as the hub's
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

}  // namespace hub::fleet::builds::jobs
