// The devices set carried out: the fleet, one device, its metrics, what it
// can run, and the changes to devices and sites.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "mcp/run/sets.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp::run {
namespace {

// Answers the device and site tools by sending requests to the hub and cutting its answers down to
// chosen fields. The function devices picks the handler; a handler given a device or site resolves
// it first, then sends its request, and hands back an error text from either step unchanged.
// copy_keys does the cutting: it omits keys the source lacks, copies nulls, and returns an object
// even when the source is none, which is why callers use if_object() on its result without a test.
// copy_given is the counterpart for arguments on their way to the hub and leaves nulls out.
json::Value copy_keys(const json::Value& from, std::initializer_list<std::string_view> keys) {
    json::Object out;
    for (std::string_view key : keys) {
        if (const json::Object* o = from.if_object()) {
            if (const json::Value* v = o->find(key)) {
                out.insert(std::string(key), *v);
            }
        }
    }
    return out;
}

Got<json::Object> fleet_overview(const hub::Client& hub) {
    // The position in this list is also the position in counted. A status that is not listed
    // raises only the total, so the counts can add up to less than it.
    constexpr std::array<std::string_view, 5> statuses = {"UP", "DOWN", "DEGRADED", "MAINTENANCE",
                                                          "UNKNOWN"};
    std::array<std::int64_t, 5> counted{};
    std::int64_t total = 0;
    json::Array down;
    json::Array degraded;
    json::Value sites = json::Array{};
    // Lives outside the loop because it follows the cursors from page to page.
    Pages pages("devices");
    json::Value after = nullptr;
    for (;;) {
        json::Object vars;
        vars.insert("after", after);
        auto got = send(hub, "McpFleet", std::move(vars));
        if (!got) {
            return std::unexpected(got.error());
        }
        // Each page's answer brings the sites, and the last one stands. Appending them would
        // repeat the sites once per page.
        sites = at(*got, "/sites");
        auto page = nodes(*got, "/devices");
        for (const json::Value& d : page.nodes) {
            ++total;
            const json::Value status = at(d, "/status");
            const std::string* s = status.if_string();
            for (std::size_t i = 0; i < statuses.size(); ++i) {
                if (s && *s == statuses[i]) {
                    ++counted[i];
                }
            }
            // Only these two statuses need attention. They are kept in two lists so that they can
            // be ordered after the last page.
            if (s && (*s == "DOWN" || *s == "DEGRADED")) {
                (*s == "DOWN" ? down : degraded)
                    .push_back(copy_keys(d, {"id", "name", "status", "site"}));
            }
        }
        // There are three outcomes: an error ends the call without partial counts, null means the
        // last page was read, and any other value is the cursor for the next request.
        auto next = pages.after(page);
        if (!next) {
            return std::unexpected(next.error());
        }
        if (next->is_null()) {
            break;
        }
        after = std::move(*next);
    }
    json::Object counts;
    // Writes statuses with a count of zero too, so the caller finds the same keys each time.
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        counts.insert(std::string(statuses[i]), counted[i]);
    }
    counts.insert("total", total);
    // Devices that are down come before degraded ones, each group in the order the hub gave.
    // Degraded A, down B and down C come out as B, C, A.
    json::Array attention = std::move(down);
    for (json::Value& d : degraded) {
        attention.push_back(std::move(d));
    }
    json::Object out;
    out.insert("counts", std::move(counts));
    out.insert("attention", std::move(attention));
    out.insert("sites", std::move(sites));
    return out;
}

// Makes an absent list and an empty one the same, so that devices_search leaves the filter key out
// instead of sending a filter with no values.
json::Value non_empty_list(const json::Array* given) {
    if (given == nullptr || given->empty()) {
        return nullptr;
    }
    return *given;
}

Got<json::Object> devices_search(const hub::Client& hub, const json::Object& args) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    json::Object filter;
    if (const std::string* name = text(args, "name")) {
        filter.insert("name", *name);
    }
    if (auto status = non_empty_list(list(args, "status")); !status.is_null()) {
        filter.insert("status", std::move(status));
    }
    if (auto tags = non_empty_list(list(args, "tags")); !tags.is_null()) {
        filter.insert("tags", std::move(tags));
    }
    // The filter takes an id, so the site is resolved first, and a failure there ends the call
    // before any search.
    if (const std::string* site = text(args, "site")) {
        auto id = site_id(hub, *site);
        if (!id) {
            return std::unexpected(id.error());
        }
        filter.insert("siteId", *id);
    }
    json::Object vars;
    vars.insert("filter", std::move(filter));
    vars.insert("first", p->first);
    vars.insert("after", p->after);
    auto got = send(hub, "McpDevices", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    const bool detail = flag(args, "detail").value_or(false);
    auto page_nodes = nodes(*got, "/devices");
    json::Array devices;
    for (const json::Value& d : page_nodes.nodes) {
        // A field the hub did not send is missing from the row, not null.
        devices.push_back(detail ? copy_keys(d, {"id", "name", "status", "site", "tags", "host",
                                                 "ip", "kind", "os", "maintenance"})
                                 : copy_keys(d, {"id", "name", "status", "site", "tags"}));
    }
    json::Object out;
    out.insert("devices", std::move(devices));
    // This number comes from the hub, while the devices array holds one page, so the two may
    // differ.
    out.insert("totalCount", at(*got, "/devices/totalCount"));
    if (page_nodes.next) {
        out.insert("nextCursor", *page_nodes.next);
    }
    return out;
}

Got<json::Object> device_get(const hub::Client& hub, const json::Object& args) {
    auto id = device_id(hub, *text(args, "device"));
    if (!id) {
        return std::unexpected(id.error());
    }
    json::Object vars;
    vars.insert("id", *id);
    auto got = send(hub, "McpDevice", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    const json::Value d = at(*got, "/device");
    // Resolving the device and reading it are separate steps, so it can be deleted between them.
    // Without this test the answer would be a device with no fields.
    if (d.is_null()) {
        return std::unexpected(std::string("The device is gone."));
    }
    json::Value device = copy_keys(
        d, {"id", "name", "status", "site", "host", "tags", "maintenance", "accessWarnings"});
    json::Array checks;
    if (const json::Value* list = json::find(d, "/checks"); list && list->if_array()) {
        for (const json::Value& c : *list->if_array()) {
            json::Value row = copy_keys(c, {"id", "name", "type", "status", "paused"});
            // The uptime is added by hand because it changes its name on the way, which copy_keys
            // cannot do.
            row.if_object()->insert("uptime24h", at(c, "/uptime"));
            checks.push_back(std::move(row));
        }
    }
    device.if_object()->insert("checks", std::move(checks));
    if (flag(args, "detail").value_or(false)) {
        // Unlike the copy_keys call above, this inserts each of the keys, whether or not the hub
        // sent it.
        for (std::string_view key : {"ip", "kind", "os", "distribution", "macAddress", "ssh", "rdp",
                                     "vnc", "metricsSource", "createdAt", "updatedAt"}) {
            device.if_object()->insert(std::string(key), at(d, fmt::format("/{}", key)));
        }
    }
    json::Array interfaces;
    if (const json::Value* list = json::find(d, "/webInterfaces"); list && list->if_array()) {
        for (const json::Value& w : *list->if_array()) {
            interfaces.push_back(copy_keys(w, {"id", "label", "url"}));
        }
    }
    json::Object out;
    out.insert("device", std::move(device));
    out.insert("webInterfaces", std::move(interfaces));
    return out;
}

// At most `most` points, evenly spread and keeping the newest.
json::Array spread(const json::Array& points, std::size_t most) {
    // Short lists are returned whole. This also keeps the index arithmetic below to lists longer
    // than most, where no index comes up twice.
    if (points.size() <= most) {
        return points;
    }
    json::Array out;
    for (std::size_t i = 0; i < most; ++i) {
        // Counts back from the last point. With 8 points and most 4 the indexes are 7 - 21/3 = 0,
        // 7 - 14/3 = 3, 7 - 7/3 = 5 and 7, so both ends are kept. Multiplying before dividing
        // matters: 3 * (7/3) is 6 and would start at index 1. When there are more points than
        // most, most must be at least 2, as most - 1 is the divisor.
        out.push_back(
            points[(points.size() - 1) - (most - 1 - i) * (points.size() - 1) / (most - 1)]);
    }
    return out;
}

Got<json::Object> device_metrics(const hub::Client& hub, const json::Object& args) {
    auto id = device_id(hub, *text(args, "device"));
    if (!id) {
        return std::unexpected(id.error());
    }
    const std::string* range = text(args, "range");
    json::Object vars;
    vars.insert("id", *id);
    // Without a range the last hour is asked for.
    vars.insert("range", range ? *range : std::string("HOUR"));
    auto got = send(hub, "McpDeviceMetrics", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    const json::Value d = at(*got, "/device");
    json::Array series;
    if (const json::Value* list = json::find(d, "/metrics"); list && list->if_array()) {
        for (const json::Value& s : *list->if_array()) {
            json::Value row = copy_keys(s, {"kind", "label", "gpuIndex"});
            const json::Value* points = json::find(s, "/points");
            const json::Array empty;
            const json::Array& all = points && points->if_array() ? *points->if_array() : empty;
            // These point into the series, so the numbers go out just as the hub wrote them; the
            // double is used only to compare. Points without a number are skipped: 5, null, 9, 2,
            // null gives last 2, lowest 2 and highest 9.
            const json::Value* last = nullptr;
            const json::Value* lowest = nullptr;
            const json::Value* highest = nullptr;
            for (const json::Value& p : all) {
                const json::Value* v = json::find(p, "/value");
                if (v && v->if_number()) {
                    const double x = v->if_number()->to_double();
                    last = v;
                    if (!lowest || x < lowest->if_number()->to_double()) {
                        lowest = v;
                    }
                    if (!highest || x > highest->if_number()->to_double()) {
                        highest = v;
                    }
                }
            }
            // The first number found sets all three pointers, so testing one is enough. A series
            // without numbers gets none of the three fields.
            if (last) {
                row.if_object()->insert("last", *last);
                row.if_object()->insert("lowest", *lowest);
                row.if_object()->insert("highest", *highest);
            }
            // The three figures above come from all points and these are at most 60 of them, so
            // the lowest or highest may be absent from the list.
            if (flag(args, "detail").value_or(false)) {
                row.if_object()->insert("points", spread(all, 60));
            }
            series.push_back(std::move(row));
        }
    }
    json::Object out;
    out.insert("device", copy_keys(d, {"id", "name"}));
    out.insert("series", std::move(series));
    return out;
}

// Whatever is not one of the three reasons tested gets the last text, so a new reason that means
// something else needs its own test.
std::string_view hint(std::string_view reason) {
    if (reason == "TIMED_OUT") {
        return "It did not answer in time: run it once on the device to see whether it waits for "
               "input.";
    }
    if (reason == "EXITED") {
        return "It exited with an error when asked its version: run it on the device to see why.";
    }
    if (reason == "NO_VERSION") {
        return "It ran but gave no version: reinstall it or update it.";
    }
    return "It could not be started: check that it is installed and on the agent's PATH.";
}

Got<json::Object> capability_list(const hub::Client& hub, const json::Object& args) {
    json::Object vars;
    const std::string* tool = text(args, "tool");
    const std::string* target = text(args, "buildTarget");
    // Both variables are sent each time, with null for one that was not given. The two sides of
    // the conditional are wrapped because a string and nullptr have no common type.
    vars.insert("tool", tool ? json::Value(*tool) : json::Value(nullptr));
    vars.insert("buildTarget", target ? json::Value(*target) : json::Value(nullptr));
    auto got = send(hub, "McpCapabilities", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Array devices;
    if (const json::Value* list = json::find(*got, "/capabilities"); list && list->if_array()) {
        for (const json::Value& c : *list->if_array()) {
            json::Value row = copy_keys(c, {"device", "architecture", "os", "osVersion"});
            json::Array tools;
            if (const json::Value* found = json::find(c, "/tools"); found && found->if_array()) {
                for (const json::Value& t : *found->if_array()) {
                    json::Value entry = copy_keys(t, {"name", "version", "usable", "reason"});
                    // Kept in a variable because r points into it and is used after this
                    // statement. A tool whose reason is not a string gets no hint.
                    const json::Value reason = at(t, "/reason");
                    if (const std::string* r = reason.if_string()) {
                        entry.if_object()->insert("hint", hint(*r));
                    }
                    tools.push_back(std::move(entry));
                }
            }
            row.if_object()->insert("tools", std::move(tools));
            row.if_object()->insert("buildTargets", at(c, "/buildTargets"));
            row.if_object()->insert("foundAt", at(c, "/foundAt"));
            devices.push_back(std::move(row));
        }
    }
    json::Object out;
    // Read before the array is moved from, since its size afterwards cannot be relied on.
    const auto count = static_cast<std::int64_t>(devices.size());
    out.insert("devices", std::move(devices));
    out.insert("count", count);
    return out;
}

// A null argument is treated as not given, so it cannot be used to clear a field. Arguments
// outside keys are dropped without a message, so a new setting must be added to the caller's list
// to reach the hub.
void copy_given(const json::Object& args, json::Object& input,
                std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (const json::Value* v = args.find(key); v && !v->is_null()) {
            input.insert(std::string(key), *v);
        }
    }
}

Got<json::Object> device_create(const hub::Client& hub, const json::Object& args) {
    // The site must be present, as the pointer is used without a test, and it is resolved first so
    // that a failure creates nothing.
    auto site = site_id(hub, *text(args, "site"));
    if (!site) {
        return std::unexpected(site.error());
    }
    json::Object input;
    input.insert("siteId", *site);
    copy_given(args, input,
               {"name", "host", "kind", "os", "tags", "macAddress", "addDefaultCheck"});
    json::Object vars;
    vars.insert("input", std::move(input));
    auto got = send(hub, "McpCreateDevice", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("device", at(*got, "/createDevice"));
    return out;
}

Got<json::Object> site_create(const hub::Client& hub, const json::Object& args) {
    json::Object vars;
    // Both arguments must be present. The subnet is passed on as typed, without a test of its form
    // here.
    vars.insert("name", *text(args, "name"));
    vars.insert("subnet", *text(args, "subnet"));
    auto got = send(hub, "McpCreateSite", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("site", at(*got, "/createSite"));
    return out;
}

Got<json::Object> device_wake(const hub::Client& hub, const json::Object& args) {
    auto id = device_id(hub, *text(args, "device"));
    if (!id) {
        return std::unexpected(id.error());
    }
    json::Object vars;
    vars.insert("deviceId", *id);
    auto got = send(hub, "McpWakeDevice", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    // Passes on what the hub says about the request; nothing here waits for the device to come up.
    out.insert("wake", at(*got, "/wakeDevice"));
    return out;
}

Got<json::Object> device_update(const hub::Client& hub, const json::Object& args) {
    auto id = device_id(hub, *text(args, "device"));
    if (!id) {
        return std::unexpected(id.error());
    }
    json::Object input;
    // The site is not among the keys, so this tool does not move a device to another site, even if
    // the argument is given.
    copy_given(args, input, {"name", "host", "kind", "os", "tags", "maintenance", "macAddress"});
    json::Object vars;
    vars.insert("id", *id);
    vars.insert("input", std::move(input));
    auto got = send(hub, "McpUpdateDevice", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("device", at(*got, "/updateDevice"));
    return out;
}

Got<json::Object> device_delete(const hub::Client& hub, const json::Object& args) {
    // Uses device_named because the name is needed as well as the id: first is the id that is
    // sent, second the name that confirm must equal.
    auto found = device_named(hub, *text(args, "device"));
    if (!found) {
        return std::unexpected(found.error());
    }
    const std::string& confirm = *text(args, "confirm");
    // The comparison is exact and uses the looked-up name, not the text in the device argument. It
    // must stay ahead of the request, as its message promises that nothing was deleted.
    if (confirm != found->second) {
        return std::unexpected(
            fmt::format("confirm must be the device's exact name, {}: nothing was deleted.",
                        shown(found->second)));
    }
    json::Object vars;
    vars.insert("id", found->first);
    auto got = send(hub, "McpDeleteDevice", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("deleted", at(*got, "/deleteDevice"));
    return out;
}

}  // namespace

// fleet_overview takes no arguments, so any given are ignored. Deletion follows the switch, so a
// new DeviceTool value needs a returning case or it would reach device_delete.
Got<json::Object> devices(DeviceTool tool, const json::Object& args, const hub::Client& hub) {
    switch (tool) {
        case DeviceTool::fleet_overview:
            return fleet_overview(hub);
        case DeviceTool::devices_search:
            return devices_search(hub, args);
        case DeviceTool::device_get:
            return device_get(hub, args);
        case DeviceTool::device_metrics:
            return device_metrics(hub, args);
        case DeviceTool::capability_list:
            return capability_list(hub, args);
        case DeviceTool::device_create:
            return device_create(hub, args);
        case DeviceTool::site_create:
            return site_create(hub, args);
        case DeviceTool::device_wake:
            return device_wake(hub, args);
        case DeviceTool::device_update:
            return device_update(hub, args);
        case DeviceTool::device_delete:
            break;
    }
    return device_delete(hub, args);
}

}  // namespace cli::mcp::run
