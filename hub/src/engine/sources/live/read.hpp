#pragma once

// One live read of an account: the reply cache first, then the source,
// within the account's budget and read lanes; a stale reply stands in when
// the source cannot be used.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "engine/sources/live/model.hpp"
#include "engine/sources/live/replies.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::live::read {

struct Reply {
    replies::SharedBody body;  // null when larger than the hub reads
    std::uint16_t status = 0;
    Instant at;
    // For a stale reply only: what kept a current one from being had.
    std::optional<model::LiveFailure> stale;
    // The Link header, through which a paged read finds its next page.
    std::optional<std::string> link;
};

boost::asio::awaitable<std::expected<Reply, model::LiveFailure>> ask(Scheduling services,
                                                                     SourceAccountId account,
                                                                     Request request,
                                                                     replies::KeepRule rule);
// The same from the account's row as the caller read it a moment before
// (`live::seen`), which is not read again.
boost::asio::awaitable<std::expected<Reply, model::LiveFailure>> ask(Scheduling services,
                                                                     Account account,
                                                                     Request request,
                                                                     replies::KeepRule rule);

// Keeps a 2xx reply with a body under the rule, drops the key's entry for
// any other; the reply read now.
Reply settle(const Scheduling& services, const replies::Key& key, const replies::KeepRule& rule,
             replies::SharedBody body, std::uint16_t status,
             std::optional<std::string> link = std::nullopt);

}  // namespace hub::engine::sources::live::read
