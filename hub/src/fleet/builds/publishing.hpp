#pragma once

// Release publishing as the builder API meets it: the upload addresses an
// uploading job's builder asks for, after the files became the job's grant
// and its lease was renewed.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>
#include <vector>

#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/publishing/bucket.hpp"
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

}  // namespace hub::fleet::builds::publishing
