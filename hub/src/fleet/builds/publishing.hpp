#pragma once

// Release publishing as the builder API and the publishing loop meet it:
// the upload addresses an uploading job's builder asks for, after the files
// became the job's grant and its lease was renewed; and one pass of the
// loop, which publishes up to four jobs handed over, or on a hub without a
// bucket fails each with the reason.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/builds/error.hpp"
#include "fleet/builds/jobs.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/publishing/bucket.hpp"
#include "fleet/builds/publishing/transfer.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::builds::publishing {

namespace asio = boost::asio;

// The job with its renewed lease, and the content type of each file in file
// order.
struct Granted {
    BuildJob job;
    std::vector<std::string_view> content_types;
};

// In one transaction: the lease renewal of the uploading job, the check that
// every file is a release file of its target, the grant replaced, the job
// saved and the latest expiry of its addresses moved to `now` + 900 s.
asio::awaitable<std::expected<Granted, Error>> granted(pg::Pool pool, BuildJobId job,
                                                       Builder builder,
                                                       std::vector<UploadedFile> files,
                                                       Instant now);

// The files checked, granted, then one presigned PUT each, in file order.
asio::awaitable<std::expected<std::vector<UploadUrl>, Error>> upload_urls(
    SharedBucket bucket, pg::Pool pool, BuildJobId job, Builder builder,
    std::vector<UploadedFile> files, Instant now);

// A pass publishes at most this many jobs, one after another.
inline constexpr int kJobsPerPass = 4;
inline constexpr std::chrono::seconds kRunLimit{420};
inline constexpr std::string_view kPublishingOff =
    "Publishing is off on this hub: no release bucket, or no usable updater key (the hub log "
    "says which).";

// One pass of the publishing loop: up to four jobs taken in turn, each run
// within `run_limit` and its try ended. A failed take or end stops the pass.
asio::awaitable<std::expected<void, Error>> publish_ready(
    jobs::BuildQueue queue, SharedBucket bucket, clock::SharedClock clock, transfer::Client client,
    std::chrono::steady_clock::duration run_limit = kRunLimit);

// One pass of a hub without a bucket: every job handed to publishing fails
// with `reason`.
asio::awaitable<std::expected<void, Error>> publishing_off(
    jobs::BuildQueue queue, Instant now, std::string reason = std::string(kPublishingOff));

// What the publishing loop starts with: the bucket, or none and the reason
// each job handed to publishing fails with.
struct Publisher {
    SharedBucket bucket;
    std::string off = std::string(kPublishingOff);
};

// The bucket opened at start, unless its endpoint or public base resolves
// to an address the hub may not reach: then publishing is off, with the
// warning "publishing is off: the release bucket resolves to an address the
// hub may not reach" and that reason for the jobs.
asio::awaitable<Publisher> publisher(SharedBucket bucket, transfer::Client client);

}  // namespace hub::fleet::builds::publishing
