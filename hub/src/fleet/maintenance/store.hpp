#pragma once

// Reading the stored windows with their targets, and turning a row into a
// `Window`. One unreadable row fails the whole read: coverage is never
// worked out from part of the windows.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/maintenance/model.hpp"
#include "pg/pool.hpp"
#include "pg/rows.hpp"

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

}  // namespace records

namespace store {

namespace asio = boost::asio;

// Every window, by name in byte order, its targets checks first, then
// devices, then tags, each in byte order.
asio::awaitable<std::expected<std::vector<Window>, Error>> all(pg::Pool pool);

}  // namespace store

}  // namespace hub::fleet::maintenance
