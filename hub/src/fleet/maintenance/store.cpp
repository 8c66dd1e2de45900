#include "fleet/maintenance/store.hpp"

#include <date/tz.h>

#include <exception>
#include <utility>

namespace hub::fleet::maintenance {

namespace {

constexpr std::string_view kAll =
    "SELECT w.id, w.name, w.timezone, w.rule, w.active_manual, w.created_at, w.updated_at, "
    "ARRAY(SELECT t.target_type FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS target_types, "
    "ARRAY(SELECT t.target FROM maintenance.window_targets t WHERE t.window_id = w.id "
    "ORDER BY t.target_type, t.target COLLATE \"C\") AS targets "
    "FROM maintenance.windows w ORDER BY w.name COLLATE \"C\"";

pg::Error decode_error(std::string why) {
    return pg::Error{.kind = pg::ErrorKind::Type,
                     .message = "a stored maintenance window cannot be read: " + std::move(why)};
}

const date::time_zone* zone_named(const std::string& name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

namespace records {

std::string describe(const UnknownTargetType& e) {
    return "unknown target type '" + e.word + "'";
}

std::expected<Target, std::string> stored_target(std::string_view type, std::string_view text) {
    if (type == "tag") {
        return Target{std::string(text)};
    }
    if (type == "device" || type == "check") {
        auto uuid = ids::parse_uuid(text);
        if (!uuid) {
            return std::unexpected(std::string(ids::display(uuid.error())));
        }
        if (type == "device") {
            return Target{DeviceId{*uuid}};
        }
        return Target{CheckId{*uuid}};
    }
    return std::unexpected(describe(UnknownTargetType{std::string(type)}));
}

pg::Result<WindowRow> WindowRow::from_row(const pg::Row& row) {
    auto v = row.as<WindowId, std::string, std::string, pg::Json, bool, StoredTime, StoredTime,
                    std::vector<std::string>, std::vector<std::string>>();
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    auto& [id, name, zone, rule, active, created, updated, types, targets] = *v;
    return WindowRow{id,      std::move(name), std::move(zone),  std::move(rule),   active,
                     created, updated,         std::move(types), std::move(targets)};
}

pg::Result<Window> to_window(WindowRow row) {
    Window w;
    if (row.target_types.size() != row.targets.size()) {
        return std::unexpected(decode_error("the target arrays differ in length"));
    }
    for (std::size_t i = 0; i < row.targets.size(); ++i) {
        auto target = stored_target(row.target_types[i], row.targets[i]);
        if (!target) {
            return std::unexpected(decode_error(std::move(target.error())));
        }
        w.targets.push_back(std::move(*target));
    }
    w.timezone = zone_named(row.timezone);
    if (w.timezone == nullptr) {
        return std::unexpected(decode_error("unknown time zone '" + row.timezone + "'"));
    }
    auto rule = read_rule(row.rule);
    if (!rule) {
        return std::unexpected(decode_error(std::move(rule.error())));
    }
    w.id = row.id;
    w.name = std::move(row.name);
    w.rule = std::move(*rule);
    w.active_manual = row.active_manual;
    w.created_at = row.created_at;
    w.updated_at = row.updated_at;
    return w;
}

pg::Result<std::vector<Window>> to_windows(const pg::Rows& rows) {
    std::vector<Window> out;
    for (const pg::Row& row : rows) {
        auto read = WindowRow::from_row(row);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        auto window = to_window(std::move(*read));
        if (!window) {
            return std::unexpected(std::move(window.error()));
        }
        out.push_back(std::move(*window));
    }
    return out;
}

}  // namespace records

namespace store {

asio::awaitable<std::expected<std::vector<Window>, Error>> all(pg::Pool pool) {
    auto rows = co_await pool.query(kAll);
    if (!rows) {
        co_return std::unexpected(Error{.database = std::move(rows.error())});
    }
    auto windows = records::to_windows(*rows);
    if (!windows) {
        co_return std::unexpected(Error{.database = std::move(windows.error())});
    }
    co_return std::move(*windows);
}

}  // namespace store

}  // namespace hub::fleet::maintenance
