#pragma once

// The operator's side of the build queue: a new release with one queued job
// per target, the cancellation of a queued job, and the release list read
// one page at a time. The changes run on the caller's transaction and write
// their audit entry there; the caller commits and then announces.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "api_errors.hpp"
#include "fleet/builds/error.hpp"
#include "fleet/builds/graphql/trail.hpp"
#include "fleet/builds/model.hpp"
#include "fleet/builds/page.hpp"
#include "fleet/builds/release.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::builds {

namespace asio = boost::asio;

inline constexpr std::string_view kOnlyQueued = "Only a queued build job can be cancelled.";

// Checks the input, then under the release lock checks the version against
// the builds that hold theirs, and stores the release with its jobs (in
// target order) at the trail's instant.
asio::awaitable<api_errors::Result<Release>> create_release(pg::Executor db,
                                                            graphql::trail::Trail trail,
                                                            release::ReleaseInput input);

// The queued job cancelled at the trail's instant: NotFound, or "Only a
// queued build job can be cancelled.".
asio::awaitable<api_errors::Result<BuildJob>> cancel_job(pg::Executor db,
                                                         graphql::trail::Trail trail,
                                                         BuildJobId id);

// One page of `first` releases after the cursor, each with its jobs: the
// field error on "after" for a cursor that does not read, before any read.
asio::awaitable<std::expected<page::ReleasePage, Error>> releases(pg::Pool pool, std::size_t first,
                                                                  std::optional<std::string> after);

}  // namespace hub::fleet::builds
