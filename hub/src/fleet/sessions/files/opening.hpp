#pragma once

// The issue of a files ticket: only for the caller's own live SSH session,
// from the client address that started it, while its tunnel runs. Every
// session the caller may not use looks the same: not found.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "clock.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/model.hpp"
#include "fleet/sessions/tickets.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::files::opening {

// The ticket of a new files session beside `session`; NotFound for a
// session that does not qualify, Unavailable while the hub stops or when 32
// files tickets wait already.
boost::asio::awaitable<Result<sessions::tickets::Ticket>> open_files(
    events::Operator op, boost::asio::ip::address client, clock::SharedClock clock, pg::Pool pool,
    live::Live live, SessionId session);

}  // namespace hub::fleet::sessions::files::opening
