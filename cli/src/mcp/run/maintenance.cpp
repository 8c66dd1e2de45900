// The maintenance window tools carried out. The hub lists every window at
// once and replaces a window whole; the list is paged here, and a change
// starts from the window as it is.

#include <fmt/format.h>

#include <charconv>

#include "mcp/run/sets.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp::run {
namespace {

// One list serves both directions: `list_windows` shows these fields when `detail` is set, and
// `window_input` sends them with a create or an update. A name added here is therefore read and
// written alike. `activeManual` stays out because it is only shown, never sent as input.
constexpr std::string_view schedule_fields[] = {
    "timezone", "startsAt",    "endsAt",    "firstStartAt",    "everyDays",
    "weekdays", "daysOfMonth", "startTime", "durationMinutes",
};

// An answer without an array at `/maintenanceWindows` counts as no windows, not as an error. A
// lookup by `window_of` then ends in its "no window" message.
Got<json::Array> windows(const hub::Client& hub) {
    auto got = send(hub, "McpWindows", json::Object{});
    if (!got) {
        return std::unexpected(got.error());
    }
    const json::Value* all = json::find(*got, "/maintenanceWindows");
    return all && all->if_array() ? *all->if_array() : json::Array{};
}

// Finds a window by id or by name from the hub's whole list. An id match wins at once, even over a
// name seen earlier: given `42`, a window with the id `42` is taken although another is named
// `42`. A name counts only when exactly one window bears it, so a change never falls on one of
// several namesakes.
Got<json::Value> window_of(const hub::Client& hub, const std::string& given) {
    auto all = windows(hub);
    if (!all) {
        return std::unexpected(all.error());
    }
    // These pointers look into `all`, so they hold only while it lives; the window is returned as
    // a copy.
    std::vector<const json::Value*> named;
    for (const json::Value& w : *all) {
        const json::Value id = at(w, "/id");
        const json::Value name = at(w, "/name");
        if (id.if_string() && *id.if_string() == given) {
            return w;
        }
        if (name.if_string() && *name.if_string() == given) {
            named.push_back(&w);
        }
    }
    if (named.size() == 1) {
        return *named.front();
    }
    if (named.size() > 1) {
        return std::unexpected(fmt::format("{} windows are named {}: give the window's id.",
                                           named.size(), shown(given)));
    }
    return std::unexpected(fmt::format(
        "No maintenance window is named or has the id {}: pelko_maintenance_list lists them.",
        shown(given)));
}

// Gives an empty string when the window has no string id, so callers need no check of their own
// before they fill in `id`.
std::string id_of(const json::Value& w) {
    const json::Value id = at(w, "/id");
    return id.if_string() ? *id.if_string() : std::string();
}

Got<json::Object> list_windows(const hub::Client& hub, const json::Object& args) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    // The cursor is an offset into the hub's list, written as a decimal number. It holds no
    // snapshot: windows added or removed between two calls shift what the next page shows.
    std::size_t from = 0;
    if (const std::string* after = p->after.if_string()) {
        const auto [end, ec] = std::from_chars(after->data(), after->data() + after->size(), from);
        // The whole text must be a number. `20x` stops before the end, while an empty or negative
        // one does not parse, and all of them are refused before the hub is asked.
        if (ec != std::errc() || end != after->data() + after->size()) {
            return std::unexpected(
                std::string("after must be a nextCursor of pelko_maintenance_list."));
        }
    }
    auto all = windows(hub);
    if (!all) {
        return std::unexpected(all.error());
    }
    const bool detail = flag(args, "detail").value_or(false);
    json::Array rows;
    // Cuts the page at the end of the list. With 25 windows and a page of 10, the cursor `10`
    // gives rows 10 to 19 and the next cursor `20`; that one gives the last five and no cursor. A
    // cursor just past the end gives an empty page.
    const std::size_t to = std::min(all->size(), from + static_cast<std::size_t>(p->first));
    for (std::size_t i = from; i < to; ++i) {
        const json::Value& w = (*all)[i];
        json::Object row;
        for (std::string_view key : {"id", "name", "kind", "activeNow", "targets"}) {
            row.insert(std::string(key), at(w, fmt::format("/{}", key)));
        }
        if (detail) {
            for (std::string_view key : schedule_fields) {
                row.insert(std::string(key), at(w, fmt::format("/{}", key)));
            }
            row.insert("activeManual", at(w, "/activeManual"));
        }
        rows.push_back(std::move(row));
    }
    json::Object out;
    out.insert("windows", std::move(rows));
    if (to < all->size()) {
        out.insert("nextCursor", std::to_string(to));
    }
    return out;
}

// The window's input as the hub takes it: `base`'s fields, then those given.
json::Object window_input(const json::Value& base, const json::Object& args) {
    // The hub replaces a window whole, so every field has to be in the input, changed or not. Were
    // only the given fields sent, an update of the duration would leave the hub without the rest
    // of the schedule.
    json::Object input;
    for (std::string_view key : {"name", "kind"}) {
        input.insert(std::string(key), at(base, fmt::format("/{}", key)));
    }
    for (std::string_view key : schedule_fields) {
        input.insert(std::string(key), at(base, fmt::format("/{}", key)));
    }
    input.insert("targets", at(base, "/targets"));
    // Only keys already in `input` are looked up, so arguments such as `window` never reach the
    // hub. A null counts as not given: with a base of `startTime` 22:00 and `durationMinutes` 60,
    // the arguments `durationMinutes` 90 and `startTime` null give 22:00 and 90. Null therefore
    // cannot clear a field.
    for (auto& member : input) {
        if (const json::Value* given = args.find(member.key); given && !given->is_null()) {
            member.value = *given;
        }
    }
    return input;
}

Got<json::Object> create_window(const hub::Client& hub, const json::Object& args) {
    // Checks presence only, and a null counts as missing. The first gap in this order is the one
    // reported: without `kind` and `targets`, the message names `kind`.
    for (std::string_view key : {"name", "kind", "timezone", "targets"}) {
        const json::Value* v = args.find(key);
        if (v == nullptr || v->is_null()) {
            return std::unexpected(
                fmt::format("name, kind, timezone and targets are needed: {} is missing.", key));
        }
    }
    json::Object vars;
    // There is no window to start from, so the base is empty and the fields come from the
    // arguments alone.
    vars.insert("input", window_input(json::Object{}, args));
    auto got = send(hub, "McpCreateWindow", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("window", at(*got, "/createMaintenanceWindow"));
    return out;
}

Got<json::Object> update_window(const hub::Client& hub, const json::Object& args) {
    auto w = window_of(hub, *text(args, "window"));
    if (!w) {
        return std::unexpected(w.error());
    }
    json::Object vars;
    vars.insert("id", id_of(*w));
    // `w` was read just now by `window_of`; fields the call leaves out go back with the values of
    // that reading, over whatever changed on the hub since.
    vars.insert("input", window_input(*w, args));
    auto got = send(hub, "McpUpdateWindow", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("window", at(*got, "/updateMaintenanceWindow"));
    return out;
}

Got<json::Object> delete_window(const hub::Client& hub, const json::Object& args) {
    auto w = window_of(hub, *text(args, "window"));
    if (!w) {
        return std::unexpected(w.error());
    }
    const json::Value name = at(*w, "/name");
    // The name is compared with the one the hub holds, exactly and with case, also when the window
    // was given by id. This makes the caller prove which window it is about to delete. A window
    // without a string name is refused, as nothing could confirm it.
    if (!name.if_string() || *text(args, "confirm") != *name.if_string()) {
        return std::unexpected(
            fmt::format("confirm must be the window's exact name, {}: nothing was deleted.",
                        shown(name.if_string() ? *name.if_string() : std::string())));
    }
    json::Object vars;
    vars.insert("id", id_of(*w));
    auto got = send(hub, "McpDeleteWindow", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("deleted", at(*got, "/deleteMaintenanceWindow"));
    return out;
}

Got<json::Object> set_active(const hub::Client& hub, const json::Object& args) {
    auto w = window_of(hub, *text(args, "window"));
    if (!w) {
        return std::unexpected(w.error());
    }
    json::Object vars;
    vars.insert("id", id_of(*w));
    // The wanted state is sent as such rather than as a toggle, so the caller says which state it
    // wants without reading the present one.
    vars.insert("active", *flag(args, "active"));
    auto got = send(hub, "McpSetWindowActive", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("window", at(*got, "/setManualWindowActive"));
    return out;
}

}  // namespace

// Picks the function for the tool. `set_active` leaves the switch and is run by the last return,
// so every path returns a value. A tool added to the enum without a case here would also end up in
// `set_active`.
Got<json::Object> maintenance(MaintenanceTool tool, const json::Object& args,
                              const hub::Client& hub) {
    switch (tool) {
        case MaintenanceTool::list:
            return list_windows(hub, args);
        case MaintenanceTool::create:
            return create_window(hub, args);
        case MaintenanceTool::update:
            return update_window(hub, args);
        case MaintenanceTool::remove:
            return delete_window(hub, args);
        case MaintenanceTool::set_active:
            break;
    }
    return set_active(hub, args);
}

}  // namespace cli::mcp::run
