#pragma once

// Which channels a check notifies, as the writes of the check and
// notification APIs set it: always on the caller's transaction, which makes
// the replacement of a check's set one change.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <vector>

#include "fleet/notifications/model.hpp"
#include "pg/session.hpp"

namespace hub::fleet::notifications::choices {

namespace asio = boost::asio;

// The channels new checks notify, by name.
asio::awaitable<std::expected<std::vector<ChannelId>, Error>> on_by_default(pg::Executor tx);

// Makes the check's channel set exactly `channels` (repeats collapse; an
// empty list leaves none). UnknownCheck or UnknownChannel for an id that
// names nothing.
asio::awaitable<std::expected<void, Error>> set_check_channels(pg::Executor tx, CheckId check,
                                                               std::vector<ChannelId> channels);

}  // namespace hub::fleet::notifications::choices
