#pragma once

// Reading the stored windows with their targets, and turning a row into a
// `Window`. One unreadable row fails the whole read: coverage is never
// worked out from part of the windows.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "fleet/maintenance/model.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"
#include "pg/session.hpp"

namespace hub::fleet::maintenance {

namespace records {

// A stored type word that is not one of the three.
struct UnknownTargetType {
    std::string word;
};
// "unknown target type 'site'"
std::string describe(const UnknownTargetType& e);

std::expected<Target, std::string> stored_target(std::string_view type, std::string_view text);

struct WindowRow {
    WindowId id;
    std::string name;
    std::string timezone;
    boost::json::value rule;
    bool active_manual = false;
    StoredTime created_at;
    StoredTime updated_at;
    std::vector<std::string> target_types;
    std::vector<std::string> targets;

    static pg::Result<WindowRow> from_row(const pg::Row& row);
};

pg::Result<Window> to_window(WindowRow row);
pg::Result<std::vector<Window>> to_windows(const pg::Rows& rows);

// A failed write as the caller reports it: a name another window holds is
// the `name` problem, anything else the database error.
Error write_error(pg::Error e);

}  // namespace records

namespace store {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, Error>;

// Every window, by name in byte order, its targets checks first, then
// devices, then tags, each in byte order.
asio::awaitable<Result<std::vector<Window>>> all(pg::Pool pool);

// One window, or NotFound.
asio::awaitable<Result<Window>> fetch(pg::Executor db, WindowId id);
// The same, holding the window's row lock until the caller's transaction
// ends, so that changes of one window run one after the other.
asio::awaitable<Result<Window>> lock(pg::Executor db, WindowId id);

// The writes run on the caller's transaction, each in a savepoint of its
// own: a failed one leaves the transaction as it was.

// All targets in one statement.
asio::awaitable<Result<void>> insert_targets(pg::Executor db, WindowId id,
                                             const std::vector<Target>& targets);
// The new window as read back; switched off, made and changed at `at`.
asio::awaitable<Result<Window>> insert(pg::Executor db, WindowId id, NewWindow window,
                                       clock::Instant at);

struct Replaced {
    Window before;
    Window after;
};
// The whole window with its targets; a manual window that stays manual
// keeps its switch, any other is switched off.
asio::awaitable<Result<Replaced>> replace(pg::Executor db, WindowId id, NewWindow window,
                                          clock::Instant at);
// The window as it was; its targets go with it.
asio::awaitable<Result<Window>> remove(pg::Executor db, WindowId id);
// Switches a manual window, writing even an unchanged state; any other kind
// is the `id` problem.
asio::awaitable<Result<Window>> set_manual(pg::Executor db, WindowId id, bool active,
                                           clock::Instant at);

}  // namespace store

}  // namespace hub::fleet::maintenance
