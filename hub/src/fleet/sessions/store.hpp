#pragma once

// Where session rows are written and read. A row is inserted live with its
// start columns and ended once: both end statements touch only a live row
// and never end it before its start, so whichever path ends a session first
// wins and every later one changes nothing.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/sessions/model.hpp"
#include "fleet/sessions/page.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::sessions::store {

namespace asio = boost::asio;

// Every statement that returns whole rows returns these, in this order.
inline constexpr std::string_view kSessionColumns =
    "id, device_id, device_name, protocol, operator_id, operator_name, client_addr, started_at, "
    "ended_at, end_reason";

// A row exactly as read.
struct SessionRow {
    SessionId id;
    std::optional<DeviceId> device_id;
    std::string device_name;
    std::string protocol;
    OperatorId operator_id;
    std::string operator_name;
    boost::asio::ip::address client_addr;
    StoredTime started_at;
    std::optional<StoredTime> ended_at;
    std::optional<std::string> end_reason;
};

// A row whose end time and end reason are not both present or both absent.
struct HalfEnded {};
// "session row has ended_at and end_reason out of step"
std::string_view display(HalfEnded);

// The row as a Session; the first failure of: the end pair, the end reason,
// the protocol. A failure is a database error carrying its text.
Result<Session> decode(SessionRow row);

// The start of a session as the starter writes it.
struct NewSession {
    SessionId id;
    DeviceId device_id;
    std::string device_name;
    Protocol protocol = Protocol::Ssh;
    OperatorId operator_id;
    std::string operator_name;
    boost::asio::ip::address client_addr;
    Instant started_at;
};

// One row ended by `close_stale`.
struct Stale {
    SessionId id;
    OperatorId operator_id;
    std::string operator_name;
    boost::asio::ip::address client_addr;
};

// What the list asks for; the position comes from a cursor.
struct PageArgs {
    std::uint32_t first = 50;
    std::optional<DeviceId> device;
    std::optional<bool> live;
    std::optional<page::Position> after;
};

asio::awaitable<Result<Session>> insert(pg::Executor db, NewSession session);
asio::awaitable<Result<std::optional<Session>>> get(pg::Pool pool, SessionId id);
asio::awaitable<Result<page::Page>> page(pg::Pool pool, PageArgs args);
asio::awaitable<Result<std::int64_t>> live_count(pg::Executor db, DeviceId device);
// The ended session, or none when no live row has that id.
asio::awaitable<Result<std::optional<Session>>> end(pg::Executor db, SessionId id, SessionEnd how);
// Ends every live row at once.
asio::awaitable<Result<std::vector<Stale>>> close_stale(pg::Executor db, Instant at,
                                                        EndReason reason);

// The error of a failed statement: Database, carrying its text.
Error database(const pg::Error& e);

}  // namespace hub::fleet::sessions::store
