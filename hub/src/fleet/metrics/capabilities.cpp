/*
 * Reads the stored inventories with their tools and build targets in one query and turns them into
 * typed capability records. `capabilities` takes the raw rows from `inventories`, converts each
 * through `from_row` and keeps those the filter admits. `with_devices` then pairs such records
 * with devices and puts them in their final order, and `found` shapes a single tool for output. A
 * tool counts as usable when it has a version, in the filter and in the output alike.
 */
#include "fleet/metrics/capabilities.hpp"

#include <algorithm>

namespace hub::fleet::metrics::capabilities {

namespace {

namespace inv = agent_core::inventory;

// Names, versions and reasons are three arrays in the same name order, so one index means one tool
// in all of them; a changed ORDER BY in just one would mix tools up. `array_agg` keeps nulls,
// which holds the arrays at equal length, and COALESCE gives a device without tools an empty array
// instead of NULL. The outer query has no ORDER BY, so the rows come in no promised order.
constexpr std::string_view kInventories =
    "SELECT i.device_id, i.architecture, i.os, i.os_version, i.found_at, COALESCE((SELECT "
    "array_agg(t.name ORDER BY t.name COLLATE \"C\") FROM metrics.tools t WHERE t.device_id = "
    "i.device_id), '{}') AS tool_names, COALESCE((SELECT array_agg(t.version ORDER BY t.name "
    "COLLATE \"C\") FROM metrics.tools t WHERE t.device_id = i.device_id), '{}') AS "
    "tool_versions, COALESCE((SELECT array_agg(t.reason ORDER BY t.name COLLATE \"C\") FROM "
    "metrics.tools t WHERE t.device_id = i.device_id), '{}') AS tool_reasons, COALESCE((SELECT "
    "array_agg(b.target ORDER BY b.target COLLATE \"C\") FROM metrics.build_targets b WHERE "
    "b.device_id = i.device_id), '{}') AS build_targets FROM metrics.inventories i";

}  // namespace

std::expected<Capabilities, Error> from_row(InventoryRow row) {
    auto architecture = inv::architecture_from_str(row.architecture);
    auto os = inv::os_from_str(row.os);
    if (!architecture || !os) {
        return std::unexpected(Error::unreadable());
    }
    Capabilities out{row.device_id,
                     *architecture,
                     *os,
                     std::move(row.os_version),
                     {},
                     std::move(row.build_targets),
                     row.found_at};
    // The shortest array sets the bound, so arrays of 3, 3 and 2 entries give two tools and no
    // read past an end.
    const std::size_t n =
        std::min({row.tool_names.size(), row.tool_versions.size(), row.tool_reasons.size()});
    for (std::size_t i = 0; i < n; ++i) {
        auto name = inv::tool_name_from_str(row.tool_names[i]);
        if (!name) {
            continue;
        }
        inv::Tool tool{*name, std::move(row.tool_versions[i]), std::nullopt};
        if (!tool.version) {
            // The reason is looked up only for a tool without a version; a null one is looked up
            // as empty text.
            tool.reason = inv::reason_from_str(row.tool_reasons[i].value_or(""));
        }
        out.tools.push_back(std::move(tool));
    }
    // The query sorts names as text, while this sorts by the enum's own order.
    std::stable_sort(out.tools.begin(), out.tools.end(),
                     [](const inv::Tool& a, const inv::Tool& b) { return a.name < b.name; });
    return out;
}

// A part of the filter that is not set admits every record. A tool that is listed without a
// version does not satisfy the tool part.
bool CapabilityFilter::admits(const Capabilities& c) const {
    const bool tool_ok =
        !tool || std::any_of(c.tools.begin(), c.tools.end(), [&](const inv::Tool& t) {
            return inv::as_str(t.name) == *tool && t.version.has_value();
        });
    const bool target_ok =
        !build_target || std::find(c.build_targets.begin(), c.build_targets.end(), *build_target) !=
                             c.build_targets.end();
    return tool_ok && target_ok;
}

std::vector<DeviceCapabilities> with_devices(std::vector<Capabilities> records,
                                             std::vector<devices::Device> all) {
    std::vector<DeviceCapabilities> out;
    std::vector<bool> taken(all.size(), false);
    for (Capabilities& c : records) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            // A matched device has been moved from, so `taken` must be checked before its id is
            // read. It also means each device is paired once: a second record with the same id
            // finds no partner and is dropped.
            if (!taken[i] && all[i].id == c.device_id) {
                taken[i] = true;
                out.push_back(DeviceCapabilities{std::move(all[i]), std::move(c)});
                break;
            }
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const DeviceCapabilities& a, const DeviceCapabilities& b) {
                         if (a.device.name != b.device.name) {
                             return a.device.name < b.device.name;
                         }
                         // Two devices may share a name; the id bytes keep their order the same
                         // from call to call.
                         return a.device.id.bytes < b.device.id.bytes;
                     });
    return out;
}

// An unusable tool always gets a reason here, `Failed` when none was recorded; a usable one never
// carries one.
FoundTool found(const inv::Tool& tool) {
    FoundTool out{std::string(inv::as_str(tool.name)), tool.version, tool.version.has_value(),
                  std::nullopt};
    if (!out.usable) {
        out.reason = tool.reason.value_or(inv::Reason::Failed);
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<InventoryRow>, Error>> inventories(pg::Pool pool) {
    auto rows = co_await pool.query(kInventories);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<InventoryRow> out;
    for (const auto& row : *rows) {
        // The types follow the column order of `kInventories` and must change together with it.
        // Versions and reasons are optional because their elements can be null.
        auto r = row.as<DeviceId, std::string, std::string, std::string, pg::Timestamp,
                        std::vector<std::string>, std::vector<std::optional<std::string>>,
                        std::vector<std::optional<std::string>>, std::vector<std::string>>();
        if (!r) {
            co_return std::unexpected(Error::of_database(std::move(r.error())));
        }
        auto& [id, arch, os, version, at, names, versions, reasons, targets] = *r;
        out.push_back(InventoryRow{id, std::move(arch), std::move(os), std::move(version), at,
                                   std::move(names), std::move(versions), std::move(reasons),
                                   std::move(targets)});
    }
    co_return out;
}

boost::asio::awaitable<std::expected<std::vector<Capabilities>, Error>> capabilities(
    pg::Pool pool, CapabilityFilter filter) {
    auto rows = co_await inventories(pool);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<Capabilities> out;
    for (InventoryRow& row : *rows) {
        // Conversion comes before the filter, so one unreadable inventory fails the whole list
        // even if the filter would have left it out.
        auto c = from_row(std::move(row));
        if (!c) {
            co_return std::unexpected(std::move(c.error()));
        }
        if (filter.admits(*c)) {
            out.push_back(std::move(*c));
        }
    }
    co_return out;
}

}  // namespace hub::fleet::metrics::capabilities
