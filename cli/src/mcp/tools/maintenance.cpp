// The maintenance set: listing, adding, changing, deleting and starting or
// stopping maintenance windows.

#include "mcp/catalogue.hpp"

namespace cli::mcp::tools {
namespace {

using namespace schema;
using P = Presence;

// Creating and updating share these fields, and all are optional for both: an update may change
// just one, and for a new window the needed ones depend on `kind`, which the field list cannot
// express. SINGLE takes `startsAt` and `endsAt`; the recurring kinds take `startTime` and
// `durationMinutes` plus their own day fields. For example, RECURRING_WEEKDAY with ["MON", "WED"],
// 22:00 and 90 describes windows from 22:00 to 23:30 local time on those two days. The raw
// literals R"(...)" hold JSON quotes without escapes, so their text must not contain a closing
// parenthesis followed by a quote.
Fields window_fields() {
    return {
        text("name", "", P::optional),
        text("kind",
             "`MANUAL`, `SINGLE`, `RECURRING_INTERVAL`, `RECURRING_WEEKDAY` or "
             "`RECURRING_DAY_OF_MONTH`.",
             P::optional),
        text("timezone", "The time zone the times are local to, such as Europe/Berlin.",
             P::optional),
        text("startsAt", "`SINGLE`: the start (RFC 3339).", P::optional),
        text("endsAt", "`SINGLE`: the end (RFC 3339).", P::optional),
        text("firstStartAt", "`RECURRING_INTERVAL`: the first start (RFC 3339).", P::optional),
        int64("everyDays", "`RECURRING_INTERVAL`: days between starts.", P::optional),
        texts("weekdays", R"(`RECURRING_WEEKDAY`: such as `["MON", "WED"]`.)", P::optional),
        int64s("daysOfMonth", "`RECURRING_DAY_OF_MONTH`: 1 to 31, or -1 for the last day.",
               P::optional),
        text("startTime", "`RECURRING_*`: the local start, HH:MM.", P::optional),
        int64("durationMinutes", "`RECURRING_*`: how long it lasts.", P::optional),
        values(
            "targets",
            R"(What it covers: `[{"type": "DEVICE", "target": "<id>"}]`; type is `DEVICE`, `CHECK` or `TAG`.)",
            P::optional)};
}

// A braced list of one field is enough for merged, which adds the paging fields to it.
Schema list_input() {
    static const Schema s =
        input_schema(merged({flag_off("detail", "Add every schedule field.")}, page()));
    return s;
}

Schema create_input() {
    static const Schema s = input_schema(window_fields());
    return s;
}

// `window` picks the record and `name` from window_fields is the new name, so a rename gives both:
// the old name or the id in the first, the new name in the second.
Schema update_input() {
    static const Schema s = input_schema(
        merged({text("window", "The window's id or exact name. Only the fields given change.")},
               window_fields()));
    return s;
}

// The name is asked for even when `window` holds an id, so an id copied from the wrong row is not
// enough on its own to meet the rule.
Schema delete_input() {
    static const Schema s =
        input_schema({text("window", "The window's id or exact name."),
                      text("confirm", "The window's exact name, as the operator confirmed it.")});
    return s;
}

// One flag serves both directions, so a caller states the wanted state instead of toggling it, and
// need not know the present one.
Schema active_input() {
    static const Schema s = input_schema({text("window", "The MANUAL window's id or exact name."),
                                          flag("active", "true starts it now, false stops it.")});
    return s;
}

// Creating, updating and starting or stopping a window all describe their result with this row.
constexpr ResultField changed_window{"window", "object", "id, name, kind, activeNow."};

}  // namespace

// set_active leaves the switch by `break` and gets the definition after it. An enumerator added
// without a case would end there too and be offered as the start and stop tool.
Definition maintenance(MaintenanceTool tool) {
    switch (tool) {
        case MaintenanceTool::list:
            return define("pelko_maintenance_list", Access::read, Effect::none,
                          "Lists maintenance windows: times when devices, checks or tags raise no "
                          "alert. Returns id, "
                          "name, kind, whether it is active now and its targets; detail adds the "
                          "schedule. Next: "
                          "pelko_maintenance_set_active for a manual window.",
                          list_input())
                .returns({{"windows", "array", "The windows of this page."},
                          {"nextCursor", "string", "Give as `after` for the next page."}});
        // Since the schema marks every field optional, this text is where a caller learns which
        // four are needed. Keep it in step with window_fields.
        case MaintenanceTool::create:
            return define("pelko_maintenance_create", Access::change, Effect::creates,
                          "Adds a maintenance window. name, kind, timezone and targets are needed; "
                          "the kind decides "
                          "the schedule fields. Returns the window.",
                          create_input())
                .returns({changed_window});
        case MaintenanceTool::update:
            return define("pelko_maintenance_update", Access::change, Effect::changes,
                          "Changes a maintenance window; only the fields given change. Returns it.",
                          update_input())
                .returns({changed_window});
        case MaintenanceTool::remove:
            return define("pelko_maintenance_delete", Access::change, Effect::removes,
                          "Deletes a maintenance window. Ask the operator first; confirm must be "
                          "the window's exact "
                          "name.",
                          delete_input())
                .returns({{"deleted", "string", "The deleted window's id."}});
        case MaintenanceTool::set_active:
            break;
    }
    return define("pelko_maintenance_set_active", Access::change, Effect::changes,
                  "Starts or stops a MANUAL maintenance window now. Returns the window.",
                  active_input())
        .returns({changed_window});
}

}  // namespace cli::mcp::tools
