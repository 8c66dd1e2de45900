#pragma once

// Releases as the store reads them, and the builds that bind a version: what
// a new release must not repeat and what the next version is proposed from.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/release.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds::store::releases {

namespace asio = boost::asio;

// A row of `builds.releases`.
struct ReleaseRow {
    ReleaseId id;
    std::string version;
    std::string commit_sha;
    std::string created_by_name;
    Instant created_at{};
};

// The release with no jobs yet; Unreadable for a version that does not read.
std::expected<Release, Error> to_release(ReleaseRow row);

// Every job that binds its version: those neither failed nor cancelled, and
// the failed ones whose feed the publisher had begun to write (a live feed
// may name their files). On a transaction or on the pool.
asio::awaitable<std::expected<std::vector<release::Built>, Error>> built(pg::Executor db);
asio::awaitable<std::expected<std::vector<release::Built>, Error>> built(pg::Pool pool);

}  // namespace hub::fleet::builds::store::releases
