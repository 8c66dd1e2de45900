#pragma once

// Whether accounts can be used for live work, and the account and provider
// table of one that can be reached.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <utility>
#include <vector>

#include "engine/sources/live/model.hpp"
#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::engine::sources::live {

using model::LiveFailure;
using model::Standing;

boost::asio::awaitable<
    std::expected<std::vector<std::pair<SourceAccountId, Standing>>, LiveFailure>>
standing(pg::Executor db, std::vector<SourceAccountId> accounts);

struct Reachable {
    Account account;
    const Declaration* declaration = nullptr;
};

boost::asio::awaitable<std::expected<Reachable, LiveFailure>> reachable(pg::Pool pool,
                                                                        Registry registry,
                                                                        SourceAccountId account);

}  // namespace hub::engine::sources::live
