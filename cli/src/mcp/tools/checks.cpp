// The checks set: reading, adding, changing, pausing and deleting checks.

#include "checks/kinds.hpp"
#include "mcp/catalogue.hpp"

namespace cli::mcp::tools {
namespace {

using namespace schema;
using P = Presence;

// Shared by the inputs that name an existing check, so that they describe it in the same words.
constexpr std::string_view check_id = "The check's id, or its exact name together with `device`.";
constexpr std::string_view device_for_name =
    "The device's id or exact name; needed when `check` is a name.";

// Every field is optional, which lets create and update share the list. The defaults are only told
// to the assistant in the descriptions; nothing here fills them in.
Fields timing() {
    return {
        int64("intervalSeconds", "Seconds between runs (default 60).", P::optional),
        int64("retries", "Failed runs in a row before the check is DOWN (default 3).", P::optional),
        int64("retryIntervalSeconds", "Seconds between retries (default 20).", P::optional),
        int64("degradedThresholdMs",
              "Response time in milliseconds above which the check is DEGRADED (default 1000).",
              P::optional),
        flag("invert", "Count a failure as UP and a success as DOWN.", P::optional)};
}

// A check's config: one key, the kind, holding its settings; each kind
// described as `pelko check create --help` lists it, its settings by name.
Field config(std::string_view description, Presence presence) {
    // Built from the table checks::kinds, so a kind added there appears in the tool's schema
    // without a change here.
    json::Object kinds;
    for (const checks::Kind& k : checks::kinds) {
        json::Object kind;
        // A kind without named settings takes a plain boolean, the shape of `{"push": true}`; the
        // others take an object.
        if (k.names.empty()) {
            kind.insert("type", "boolean");
        } else {
            json::Object settings;
            for (const checks::Setting& setting : checks::settings_of(k)) {
                // An empty schema accepts any value in JSON Schema, so this makes the setting's
                // name known but says nothing of its type.
                settings.insert(std::string(setting.key), json::Object{});
            }
            kind.insert("type", "object");
            kind.insert("properties", std::move(settings));
        }
        kind.insert("description", k.settings);
        kinds.insert(std::string(k.key), std::move(kind));
    }
    // The object carries no "required" and no limit on the number of keys; that exactly one kind
    // is expected is said only in the description the caller passes.
    json::Object o;
    o.insert("type", "object");
    o.insert("properties", std::move(kinds));
    Field f;
    f.name = "config";
    f.schema = std::move(o);
    f.presence = presence;
    f.description = description;
    return f;
}

// The text for creating a check; update passes a shorter one that points back to
// `pelko_check_create`. Raw strings keep the JSON examples readable without escaped quotes.
constexpr std::string_view config_text =
    R"(`CheckConfigInput`: one key, the kind of check, holding its settings, such as )"
    R"(`{"tcp": {"port": 22}}` or `{"push": true}`. Each kind's description lists its settings: )"
    R"(* marks one it cannot go without, brackets a default.)";

// The schema is built at the first call and reused after that, as in the other input functions
// below. The fields of page() go with the `nextCursor` the tool returns, which is handed back as
// `after`.
Schema get_input() {
    static const Schema s = input_schema(merged(
        {text("check", check_id), text("device", device_for_name, P::optional),
         flag_off("detail",
                  "Add the retry settings, parent, notifications and certificate or domain days.")},
        page()));
    return s;
}

// `device` is not optional here, unlike in the inputs below: there is no check id yet that could
// stand in for it, and the name has to be unique on that device.
Schema create_input() {
    static const Schema s = input_schema(merged(
        {text("device", "The device's id or exact name."),
         text("name", "The check's name, unique on the device."), config(config_text, P::required),
         text("parent",
              "A group check on the same device that holds this one: its id or exact name.",
              P::optional)},
        timing()));
    return s;
}

// Apart from `check`, every field is optional, so a call can carry just the one value to change.
// `config` is the exception to changing piece by piece: what is given takes the place of the whole
// stored config.
Schema update_input() {
    static const Schema s = input_schema(
        merged({text("check", check_id), text("device", device_for_name, P::optional),
                text("name", "A new name.", P::optional),
                config("A new config (replaces the whole config), as for `pelko_check_create`.",
                       P::optional)},
               timing()));
    return s;
}

// `paused` states the wanted state instead of toggling it, so a repeated call asks for the same
// state again.
Schema paused_input() {
    static const Schema s =
        input_schema({text("check", check_id), text("device", device_for_name, P::optional),
                      flag("paused", "true pauses the check, false resumes it.")});
    return s;
}

// `confirm` is the check's name even when `check` holds an id. The schema only asks for a text;
// comparing it with the real name is not done here.
Schema delete_input() {
    static const Schema s =
        input_schema({text("check", check_id), text("device", device_for_name, P::optional),
                      text("confirm", "The check's exact name, as the operator confirmed it.")});
    return s;
}

// One description for the three tools that answer with the check, so that their result shapes stay
// alike.
constexpr ResultField changed_check{"check", "object",
                                    "The check: id, name, type, status, paused."};

}  // namespace

// Gives the definition of one tool of the set. None of them uses Access::changeNeedsSignIn, so
// select() does not turn them off merely because the token is an API key.
Definition checks(CheckTool tool) {
    switch (tool) {
        case CheckTool::get:
            return define("pelko_check_get", Access::read, Effect::none,
                          "One check (a probe the hub runs against a device: ping, TCP, TLS, HTTP, "
                          "DNS, push, group, "
                          "Docker, SNMP, Tailscale ping, systemd, domain expiry) by id, or by "
                          "exact name with its "
                          "device. Returns its status, settings (never a secret), 24-hour uptime "
                          "and its latest "
                          "heartbeats (status, response time, message). Find check ids with "
                          "pelko_device_get.",
                          get_input())
                .returns({{"check", "object", "The check."},
                          {"heartbeats", "array", "The latest heartbeats, newest first."},
                          {"nextCursor", "string", "Give as `after` for older heartbeats."}});
        // What this text says about kinds and secrets also holds for pelko_check_update, whose
        // description refers to it by name; a change to the rules has to suit both.
        case CheckTool::create:
            return define(
                       "pelko_check_create", Access::change, Effect::creates,
                       R"(Adds a check to a device. `config` is a `CheckConfigInput` with one key for the kind, )"
                       R"(such as {"tcp": {"port": 22}} or {"http": {"url": "https://192.168.1.20:8443"}}. )"
                       R"(Fields that can hold a secret (HTTP headers, body, authentication; SNMP community and )"
                       R"(passwords) are refused: the operator adds those with `pelko check create --from-file`. )"
                       R"(Returns the new check.)",
                       create_input())
                .returns({changed_check});
        // The description names the refusals for HTTP and SNMP checks up front, so that the
        // assistant can tell before calling that a new config will not be taken for them.
        case CheckTool::update:
            return define("pelko_check_update", Access::change, Effect::changes,
                          "Changes a check; only the fields given change. A new config replaces "
                          "the whole config and "
                          "follows the rules of pelko_check_create; it is refused for every HTTP "
                          "check (the hub does "
                          "not say whether a request body is stored, and a body, headers or "
                          "authentication would be "
                          "dropped) and for every SNMP check, whose secrets it would drop. Returns "
                          "the check.",
                          update_input())
                .returns({changed_check});
        case CheckTool::set_paused:
            return define("pelko_check_set_paused", Access::change, Effect::changes,
                          "Pauses a check (it stops running and alerting) or resumes it. Returns "
                          "the check.",
                          paused_input())
                .returns({changed_check});
        // Leaves the switch for the return below, which gives the function a result on every path.
        // A new enumerator needs a case of its own, or it would get the delete definition.
        case CheckTool::remove:
            break;
    }
    // Effect::removes sets this tool apart from the other change tools. The result holds only the
    // id, since no check is left to describe.
    return define("pelko_check_delete", Access::change, Effect::removes,
                  "Deletes a check and its heartbeats. It cannot be undone. Ask the operator "
                  "first; confirm must be "
                  "the check's exact name.",
                  delete_input())
        .returns({{"deleted", "string", "The deleted check's id."}});
}

}  // namespace cli::mcp::tools
