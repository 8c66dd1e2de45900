#pragma once

// Releases as the store reads them, and the builds that bind a version: what
// a new release must not repeat and what the next version is proposed from.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "fleet/builds/error.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/page.hpp"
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

// At most `limit` releases in list order (newest first, then the larger id),
// strictly after `after` when given; without their jobs. One keyset read.
asio::awaitable<std::expected<std::vector<Release>, Error>> releases_after(
    pg::Pool pool, std::optional<page::Position> after, std::int64_t limit);

// The jobs of these releases in one read, by release id, then target.
asio::awaitable<std::expected<std::vector<BuildJob>, Error>> jobs_of(pg::Pool pool,
                                                                     std::vector<ReleaseId> ids);

// Stores a new release row; `created_by` is the acting operator.
asio::awaitable<std::expected<void, Error>> insert_release(pg::Executor db, Release release,
                                                           pg::Uuid created_by);

// Stores a new queued job row at its creation time.
asio::awaitable<std::expected<void, Error>> insert_job(pg::Executor db, BuildJob job);

}  // namespace hub::fleet::builds::store::releases
