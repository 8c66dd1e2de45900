#pragma once

// Whether accounts can be used for live work, and the account and provider
// table of one that can be reached; also one account's standing with the row
// it was read from, for a live read that follows at once.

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

// The standing of an account's row; none: no such account.
Standing standing_of(const std::optional<Account>& account);

// One account's standing and its row (none when there is no such account).
struct Seen {
    Standing standing = Standing::NoAccount;
    std::optional<Account> account;
};

boost::asio::awaitable<std::expected<Seen, LiveFailure>> seen(pg::Executor db,
                                                              SourceAccountId account);

struct Reachable {
    Account account;
    const Declaration* declaration = nullptr;
};

boost::asio::awaitable<std::expected<Reachable, LiveFailure>> reachable(pg::Pool pool,
                                                                        Registry registry,
                                                                        SourceAccountId account);
// The same from a row already read: a paused account or a provider the
// registry does not know is refused.
std::expected<Reachable, LiveFailure> reachable(const Registry& registry, Account account);

}  // namespace hub::engine::sources::live
