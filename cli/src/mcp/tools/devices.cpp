// The devices set: reading the fleet, and changing devices and sites.

#include "mcp/catalogue.hpp"

namespace cli::mcp::tools {
namespace {

using namespace schema;
using P = Presence;

// These are the exact spellings a caller sends for `status` in search_input. The text of
// pelko_fleet_overview names the same five groups in its own words, so a renamed status has to
// change in both places.
const Enum status_input{"StatusInput",
                        "A device's status (`Status`).",
                        {"UP", "DOWN", "DEGRADED", "MAINTENANCE", "UNKNOWN"}};
// metrics_input repeats these three words in its field text and names HOUR there as the default.
// one_of receives no default value as an argument, so the list and that wording have to be kept in
// step by hand.
const Enum range_input{"RangeInput", "How far back the metrics go.", {"HOUR", "DAY", "WEEK"}};
// create_input and update_input both use it, so a system added here is offered when a device is
// made and when it is changed.
const Enum os_input{
    "OsInput", "A device's operating system (`OperatingSystem`).", {"LINUX", "MACOS", "OTHER"}};

// A view of a string literal, which lives as long as the program, so a schema can keep it without
// owning a copy. update_input writes its own text because it adds a sentence about which fields
// change.
constexpr std::string_view device_id = "The device's id or exact name.";

// The function-local static is built at the first call, and once even when several threads arrive
// together; each call then returns its own Schema object from it. The other builders work the same
// way. Nothing is built at program start unless a caller asks that early, when the order of
// constants between source files is not fixed.
Schema nothing() {
    static const Schema s = input_schema({});
    return s;
}

// merged joins the tool's own filters with the shared paging fields. The two list filters combine
// differently: one matching status is enough, but every tag has to be there. With status [UP,
// DOWN] and tags [lab, nas], a DOWN device tagged only nas is left out.
Schema search_input() {
    static const Schema s = input_schema(merged(
        {text("name", "Part of the device name, in any case.", P::optional),
         many_of("status", status_input, "Only devices with one of these statuses.", P::omittable),
         texts("tags", "Only devices with all of these tags.", P::defaulted),
         text("site", "Only devices at this site: its id or exact name.", P::optional),
         flag_off("detail", "Add host, ip, kind, os and maintenance to each device.")},
        page()));
    return s;
}

// A caller who knows the whole name can skip the search. Part of a name does not do here; that is
// what `name` in search_input is for.
Schema get_input() {
    static const Schema s = input_schema(
        {text("device", device_id),
         flag_off("detail", "Add the SSH, RDP and VNC settings, metrics source and dates.")});
    return s;
}

// The limit of 60 points holds per series whatever the range, so a longer range gets coarser
// rather than larger. Spread evenly, that is a point a minute for HOUR, every 24 minutes for DAY
// and every 168 minutes for WEEK.
Schema metrics_input() {
    static const Schema s =
        input_schema({text("device", device_id),
                      one_of("range", range_input, "HOUR (default), DAY or WEEK.", P::omittable),
                      flag_off("detail", "Add up to 60 points to each series.")});
    return s;
}

// Both filters are plain text, so the tool names stand here only as words in the description, not
// as an Enum. The `\n` puts a real line break into that text, unlike the breaks between the
// literals, which vanish when they are joined. There is no page() here, and the result has a count
// instead of a cursor.
Schema capability_input() {
    static const Schema s = input_schema(
        {text("tool",
              "Only devices where this tool is usable: git, rustc, cargo, cargo-nextest, sccache, "
              "bun,\n"
              "node, xcodebuild, docker, podman, nix, claude or codex.",
              P::optional),
         text("buildTarget",
              "Only devices with this Rust build target, for example aarch64-apple-darwin.",
              P::optional)});
    return s;
}

// The first three fields are given without a Presence and the others are marked optional. The
// defaults `server` and `true` are stated in the text only; no default value is passed to the
// helpers.
Schema create_input() {
    static const Schema s = input_schema(
        {text("site", "The site's id or exact name."),
         text("name", "A name for the device, unique enough for people to tell it apart."),
         text("host", "The host name or IP address the hub reaches it at."),
         text("kind", "What it is, such as server, nas or router (default server).", P::optional),
         one_of("os", os_input, "", P::optional), texts("tags", "", P::optional),
         text("macAddress", "The MAC address for Wake-on-LAN.", P::optional),
         flag("addDefaultCheck", "Add a ping check (default true).", P::optional)});
    return s;
}

Schema site_input() {
    static const Schema s =
        input_schema({text("name", "The site's name."),
                      text("subnet", "The site's network, such as 10.10.0.0/24.")});
    return s;
}

// Waking needs no more than the device, since the relay that sends the packet follows from the
// device's site.
Schema device_input() {
    static const Schema s = input_schema({text("device", device_id)});
    return s;
}

// The lambda runs once, as the initialiser of the static, and gives room to alter one field after
// text() has made it. The fields after `device` are optional, so leaving one out differs from
// sending an empty value: without `macAddress` the address stays, with an empty one it is cleared.
// `tags` replaces the list, so a device with [a, b] that is given [c] ends with [c].
Schema update_input() {
    static const Schema s = [] {
        Field device =
            text("device", "The device's id or exact name. Only the fields given change.");
        // This has to come before the move below, because a change to `device` after it would no
        // longer reach the schema.
        device.write_only = true;
        return input_schema(
            {std::move(device), text("name", "", P::optional), text("host", "", P::optional),
             text("kind", "", P::optional), one_of("os", os_input, "", P::optional),
             texts("tags", "The full new list of tags.", P::optional),
             flag("maintenance", "Hold the device in maintenance (no alerts).", P::optional),
             text("macAddress", "An empty string clears it.", P::optional)});
    }();
    return s;
}

// `confirm` is the name even when `device` is given as an id, so the caller has to look the name
// up and have the operator agree to it.
Schema delete_input() {
    static const Schema s =
        input_schema({text("device", device_id),
                      text("confirm", "The device's exact name, as the operator confirmed it.")});
    return s;
}

// Creating and updating return the same shape, and sharing the row keeps their two descriptions
// equal.
constexpr ResultField changed_device{"device", "object", "The device: id, name, status, site."};

}  // namespace

// Each case builds one whole definition: tool name, access, effect, text and input schema, with
// the result fields chained on by returns. device_delete breaks out to the return below the
// switch, so every path returns a value. An enumerator without a case would land there too and get
// the delete definition, so a new tool needs its own case. Leaving out `default` lets compilers
// warn about one that was missed.
Definition devices(DeviceTool tool) {
    switch (tool) {
        case DeviceTool::fleet_overview:
            // Adjacent literals are joined with nothing between them, so each piece ends with its
            // own space; without it two words would run together. The tool names after "Next:" are
            // plain words as well, so renaming a tool means searching these texts for it.
            return define("pelko_fleet_overview", Access::read, Effect::none,
                          "Start here. Returns how many devices the Pelko hub watches, how many "
                          "are UP, DOWN, "
                          "DEGRADED, in MAINTENANCE or UNKNOWN, the devices that are DOWN or "
                          "DEGRADED (name, id, "
                          "site) and the sites. Next: pelko_device_get for one device, "
                          "pelko_events_search for what "
                          "happened.",
                          nothing())
                .returns({{"counts", "object", "Devices by status, and the total."},
                          {"attention", "array", "Devices that are DOWN or DEGRADED, worst first."},
                          {"sites", "array", "Every site: id and name."}});
        // totalCount counts the matches over all pages, not the rows returned. With 45 matches and
        // pages of 20, the calls give 20, 20 and 5 devices, totalCount is 45 each time, and the
        // third has no nextCursor.
        case DeviceTool::devices_search:
            return define("pelko_devices_search", Access::read, Effect::none,
                          "Finds devices by part of the name, status, tag or site. Returns for "
                          "each device its id, "
                          "name, status, site and tags (detail adds host, ip, kind, os). Use it to "
                          "turn a name into "
                          "an id. Next: pelko_device_get.",
                          search_input())
                .returns({{"devices", "array", "The devices of this page."},
                          {"totalCount", "integer", "How many devices match in all."},
                          {"nextCursor", "string",
                           "Give as `after` for the next page; absent at the end."}});
        case DeviceTool::device_get:
            return define("pelko_device_get", Access::read, Effect::none,
                          "One device by id or exact name: status, site, host, tags, maintenance, "
                          "its checks (id, "
                          "name, type, status) with uptime of the last 24 hours, its web "
                          "interfaces and access "
                          "warnings. detail adds SSH, RDP and VNC settings (never a credential). "
                          "Next: "
                          "pelko_check_get for a check, pelko_device_metrics.",
                          get_input())
                .returns(
                    {{"device", "object", "The device."},
                     {"webInterfaces", "array", "The device's web interfaces: id, label, url."}});
        case DeviceTool::device_metrics:
            return define("pelko_device_metrics", Access::read, Effect::none,
                          "A device's metrics (CPU, memory, disk, network, GPU, load) over the "
                          "last HOUR, DAY or "
                          "WEEK. Returns each series with its last, lowest and highest value; "
                          "detail adds up to 60 "
                          "points per series. Empty when the device sends no metrics.",
                          metrics_input())
                .returns({{"device", "object", "The device: id and name."},
                          {"series", "array", "One entry per metric series."}});
        // A tool that was found but is not usable still appears in a device's `tools` with a
        // reason, yet the `tool` filter drops that device. A device missing from the unfiltered
        // list may simply have no agent, so its absence does not show that it lacks a tool.
        case DeviceTool::capability_list:
            return define(
                       "pelko_capability_list", Access::read, Effect::none,
                       "What each device can run, from the tool inventory its Pelko agent reports: "
                       "the "
                       "architecture, the operating system and its version, each developer tool "
                       "found (git, "
                       "rustc, cargo, bun, node, docker, claude, codex and others) with its "
                       "version and whether "
                       "it is usable (when not, a reason code and a repair hint), and the "
                       "installed Rust build "
                       "targets. tool keeps the devices where that tool is usable; buildTarget "
                       "those with that "
                       "target. A device without an agent is not listed. Next: pelko_device_get.",
                       capability_input())
                .returns({{"devices", "array",
                           "One entry per device: device (id, name), architecture, os, osVersion, "
                           "tools (name, "
                           "version, usable, reason: TIMED_OUT, EXITED, NO_VERSION or FAILED when "
                           "not usable, hint: "
                           "what to do then), buildTargets, foundAt."},
                          {"count", "integer", "How many devices are listed."}});
        case DeviceTool::device_create:
            return define("pelko_device_create", Access::change, Effect::creates,
                          "Adds a device to a site. It gets a ping check unless addDefaultCheck is "
                          "false. "
                          "Credentials and SSH, RDP or VNC access are set by the operator in the "
                          "Pelko client, never "
                          "here. Returns the new device.",
                          create_input())
                .returns({changed_device});
        case DeviceTool::site_create:
            return define("pelko_site_create", Access::change, Effect::creates,
                          "Adds a site: a named network where devices live. Returns the site's id.",
                          site_input())
                .returns({{"site", "object", "The site: id, name, subnet."}});
        // The result tells that the packet was sent, not that the device woke, which is why the
        // text sends the caller on to pelko_device_get.
        case DeviceTool::device_wake:
            return define("pelko_device_wake", Access::change, Effect::triggers,
                          "Sends a Wake-on-LAN packet to a device from its site's wake relay. "
                          "Returns when and from "
                          "which relay. The device may need a minute; then call pelko_device_get.",
                          device_input())
                .returns({{"wake", "object", "sentAt and relayName."}});
        // Updating and deleting ask for changeNeedsSignIn, where adding a device or a site and
        // waking a device ask for change.
        case DeviceTool::device_update:
            return define("pelko_device_update", Access::changeNeedsSignIn, Effect::changes,
                          "Changes a device's name, host, kind, os, tags, maintenance or MAC "
                          "address; only the "
                          "fields given change. Returns the device.",
                          update_input())
                .returns({changed_device});
        case DeviceTool::device_delete:
            break;
    }
    return define("pelko_device_delete", Access::changeNeedsSignIn, Effect::removes,
                  "Deletes a device with its credentials, checks and history. It cannot be undone. "
                  "Ask the operator "
                  "first; confirm must be the device's exact name.",
                  delete_input())
        .returns({{"deleted", "string", "The deleted device's id."}});
}

}  // namespace cli::mcp::tools
