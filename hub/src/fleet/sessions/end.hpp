#pragma once

// Every way a session row is closed but a relay's own end: the operator's
// end, the sweep of expired tickets, the hub's stop and, at start, the rows
// a previous run left open. Each end goes through `end_row`, which ends a
// live row and writes its one audit entry in the caller's transaction; a
// row already ended changes nothing and is no error.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "fleet/events/events.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::sessions::end {

namespace asio = boost::asio;
using live::ActingOperator;
using live::Live;
using live::PendingTicket;

// The ended session, or none when no live row has that id. After an error
// the caller rolls its transaction back. Records are taken by reference:
// GCC 12 can copy an aggregate holding strings bitwise when a temporary of
// it spans a co_await.
asio::awaitable<Result<std::optional<Session>>> end_row(pg::Executor db, SessionId id,
                                                        SessionEnd how, const ActingOperator& by);

// Ends the row with "operator" in a transaction of its own and publishes it;
// success also when nothing was live.
asio::awaitable<Result<void>> end_by_operator(pg::Pool pool, Live live, SessionId id,
                                              const ActingOperator& by);

// The operator's end of any session, and the session as read afterwards: a
// running tunnel is told and given the tunnel end wait, an unredeemed
// ticket is taken out and its row ended, a row unknown to the registry is
// ended as it stands.
asio::awaitable<Result<Session>> end_session(pg::Pool pool, Live live, SessionId id,
                                             const ActingOperator& by);

struct TicketEnd {
    PendingTicket ticket;
    SessionEnd how;
};

// Ends the rows of tickets already out of the registry in one transaction
// and publishes them after the commit; on failure every ticket is held in
// the registry again and nothing is published.
asio::awaitable<Result<void>> end_tickets(pg::Pool pool, Live live, std::vector<TicketEnd> ends,
                                          Instant audit_at);

// Expired tickets end "timeout" at their expiry.
asio::awaitable<Result<void>> sweep(pg::Pool pool, Live live, Instant now);

// The hub's stop: the registry closes, unredeemed tickets end
// "hub_shutdown", and running tunnels get the tunnel end wait.
asio::awaitable<Result<void>> shut_down(pg::Pool pool, Live live, Instant now);

// Ends every row left open with "hub_shutdown", one audit entry each; the
// number ended.
asio::awaitable<Result<std::uint64_t>> close_stale(pg::Pool pool, Instant now);

// The error of a failed audit entry: Events, carrying its text.
Error events_error(const events::Error& e);

}  // namespace hub::fleet::sessions::end
