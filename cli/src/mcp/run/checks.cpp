// The check and notification tools carried out.

#include <fmt/format.h>

#include "checks/kinds.hpp"
#include "mcp/run/sets.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp::run {
namespace {

// Turns tool calls on checks and notification channels into requests to the hub and shapes the
// answers into JSON objects. The functions checks and notifications pick a handler; a handler that
// acts on an existing check or channel resolves it through check_of or channel_id, then calls
// send, and an error text from any step goes straight back to the caller. CheckRef carries the id
// for the request along with the name and type that check_delete and check_update decide on. A
// config passes secret_field before it is sent, and no state is kept between calls.
struct CheckRef {
    std::string id;
    std::string name;
    std::string type;
};

// Gives an empty string when the value is absent or not a string, so callers cannot tell those
// cases from a field that is really empty.
std::string str(const json::Value& v, std::string_view pointer) {
    const json::Value* found = json::find(v, pointer);
    return found && found->if_string() ? *found->if_string() : std::string();
}

// The checks of a device whose name is exactly `name`.
Got<std::vector<CheckRef>> named_on(const hub::Client& hub, const std::string& device_id,
                                    const std::string& name) {
    json::Object vars;
    vars.insert("id", device_id);
    auto got = send(hub, "McpDeviceChecks", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    std::vector<CheckRef> out;
    if (const json::Value* checks = json::find(*got, "/device/checks");
        checks && checks->if_array()) {
        // Collects every match instead of stopping at the first, so that callers can tell no
        // check, one check and several apart.
        for (const json::Value& c : *checks->if_array()) {
            if (str(c, "/name") == name) {
                out.push_back({str(c, "/id"), name, str(c, "/type")});
            }
        }
    }
    return out;
}

// The check from its id, or from its exact name and its device.
Got<CheckRef> check_of(const hub::Client& hub, const json::Object& args,
                       std::string_view key = "check") {
    // The argument must be present, since the pointer is used without a test.
    const std::string& check = *text(args, key);
    // An id needs no device. A name that has the form of an id is taken as an id and is not looked
    // up by name.
    if (looks_like_id(check)) {
        json::Object vars;
        vars.insert("id", check);
        auto got = send(hub, "McpCheckId", std::move(vars));
        if (!got) {
            return std::unexpected(got.error());
        }
        // Without this test an answer holding no check would go on as a CheckRef with an empty
        // name and type, and later decisions would rest on those.
        if (json::find(*got, "/check/id") == nullptr) {
            return std::unexpected(fmt::format("No check has the id {}.", shown(check)));
        }
        return CheckRef{check, str(*got, "/check/name"), str(*got, "/check/type")};
    }
    // A name is looked up among the checks of one device, so it means nothing here without the
    // device.
    const std::string* device = text(args, "device");
    if (device == nullptr) {
        return std::unexpected(fmt::format(
            "{} is not a check id: give the check's device in device, or the check's id "
            "(pelko_device_get lists them).",
            shown(check)));
    }
    auto id = device_id(hub, *device);
    if (!id) {
        return std::unexpected(id.error());
    }
    auto found = named_on(hub, *id, check);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (found->empty()) {
        return std::unexpected(fmt::format(
            "The device has no check named {}: pelko_device_get lists its checks.", shown(check)));
    }
    // Taking the first of several would change or delete a check the caller may not have meant, so
    // the caller must choose by id.
    if (found->size() > 1) {
        return std::unexpected(
            fmt::format("{} checks of the device are named {}: give the check's id.", found->size(),
                        shown(check)));
    }
    return found->front();
}

// A config holding a field that can hold a secret, named; nothing when clean.
std::optional<std::string> secret_field(const json::Value& config) {
    // Each pair becomes a pointer into the config, such as /http/headers. Only the fields listed
    // here are looked for, so a new field that can hold a secret needs a row.
    static const std::pair<std::string_view, std::string_view> secrets[] = {
        {"http", "headers"},   {"http", "body"},         {"http", "auth"},
        {"snmp", "community"}, {"snmp", "authPassword"}, {"snmp", "privacyPassword"},
    };
    for (const auto& [kind, field] : secrets) {
        const json::Value* v = json::find(config, fmt::format("/{}/{}", kind, field));
        if (v == nullptr || v->is_null()) {
            continue;
        }
        // Absent, null and an empty array count as nothing given. Any other value is refused by
        // its presence, without a look at what it contains; an empty object is refused too.
        if (const json::Array* a = v->if_array(); a && a->empty()) {
            continue;
        }
        return fmt::format("{}.{}", kind, field);
    }
    return std::nullopt;
}

// The field comes from secret_field in dotted form, so http.headers reads as config.http.headers.
// The text names the field and leaves its value out.
std::string secret_refusal(const std::string& field) {
    return fmt::format(
        "config.{} can hold a secret and is refused: fields that can hold a secret (HTTP "
        "headers, body, authentication; SNMP community and passwords) are added by the operator "
        "with pelko check create --from-file.",
        field);
}

// Said after a refusal of a config's shape: where the kinds and their
// settings are listed.
constexpr std::string_view kinds_listed =
    " The input schema of pelko_check_create describes each kind with its settings, as pelko "
    "check create --help does.";

// A null counts as not given and its key is left out of the input. The keys go to the hub under
// the same names, and their ranges are not tested here.
void copy_timing(const json::Object& args, json::Object& input) {
    for (std::string_view key :
         {"intervalSeconds", "retries", "retryIntervalSeconds", "degradedThresholdMs", "invert"}) {
        if (const json::Value* v = args.find(key); v && !v->is_null()) {
            input.insert(std::string(key), *v);
        }
    }
}

Got<json::Object> check_get(const hub::Client& hub, const json::Object& args) {
    // Paging arguments are read before the check is looked up, so a bad one costs no request.
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    auto check = check_of(hub, args);
    if (!check) {
        return std::unexpected(check.error());
    }
    json::Object vars;
    vars.insert("id", check->id);
    vars.insert("first", p->first);
    vars.insert("after", p->after);
    auto got = send(hub, "McpCheck", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    const json::Value c = at(*got, "/check");
    const bool detail = flag(args, "detail").value_or(false);
    json::Object row;
    for (std::string_view key :
         {"id", "name", "type", "status", "paused", "device", "intervalSeconds", "config"}) {
        row.insert(std::string(key), at(c, fmt::format("/{}", key)));
    }
    // Goes out under the same name that device_get uses for the uptime of a device's checks.
    row.insert("uptime24h", at(c, "/uptime"));
    if (detail) {
        for (std::string_view key :
             {"retries", "retryIntervalSeconds", "degradedThresholdMs", "invert", "parent",
              "notifications", "certificateDaysLeft", "domainDaysLeft"}) {
            row.insert(std::string(key), at(c, fmt::format("/{}", key)));
        }
    }
    // The page arguments apply to the heartbeats. nextCursor is set only when there is a further
    // page, so its absence tells the caller to stop.
    auto beats = nodes(c, "/heartbeats");
    json::Object out;
    out.insert("check", std::move(row));
    out.insert("heartbeats", std::move(beats.nodes));
    if (beats.next) {
        out.insert("nextCursor", *beats.next);
    }
    return out;
}

Got<json::Object> check_create(const hub::Client& hub, const json::Object& args) {
    const json::Value& config = *args.find("config");
    // Comes before the first request, so a refused config does not reach the hub. checks_refused
    // makes the same test, but this handler does not depend on that having run.
    if (auto field = secret_field(config)) {
        return std::unexpected(secret_refusal(*field));
    }
    auto device = device_id(hub, *text(args, "device"));
    if (!device) {
        return std::unexpected(device.error());
    }
    json::Object input;
    input.insert("deviceId", *device);
    input.insert("name", *text(args, "name"));
    input.insert("config", config);
    // A parent given by name is searched for on the device that gets the new check. One that looks
    // like an id is passed on as it is, without a lookup here.
    if (const std::string* parent = text(args, "parent")) {
        std::string parent_id = *parent;
        if (!looks_like_id(*parent)) {
            auto found = named_on(hub, *device, *parent);
            if (!found) {
                return std::unexpected(found.error());
            }
            // None and several share this message, because the count in it tells them apart: "0
            // checks are named" or "2 checks are named".
            if (found->size() != 1) {
                return std::unexpected(fmt::format(
                    "parent must be one group check of the device: {} checks are named {}.",
                    found->size(), shown(*parent)));
            }
            parent_id = found->front().id;
        }
        input.insert("parentId", parent_id);
    }
    copy_timing(args, input);
    json::Object vars;
    vars.insert("input", std::move(input));
    auto got = send(hub, "McpCreateCheck", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("check", at(*got, "/createCheck"));
    return out;
}

Got<json::Object> check_update(const hub::Client& hub, const json::Object& args) {
    auto check = check_of(hub, args);
    if (!check) {
        return std::unexpected(check.error());
    }
    json::Object input;
    if (const json::Value* config = args.find("config"); config && !config->is_null()) {
        // Goes by the type the hub reports for the existing check, not by the new config, and
        // refuses even a config that names no secret field. Name and timing of such a check can
        // still be changed, because this only runs when a config is given.
        if (check->type == "HTTP" || check->type == "SNMP") {
            return std::unexpected(fmt::format(
                "A new config is refused for every {} check: it would drop the secrets the hub "
                "keeps for it. The operator changes it in the Pelko client.",
                check->type));
        }
        // Still needed for the other types, as the new config may hold an http or snmp part
        // whatever the check's present type is.
        if (auto field = secret_field(*config)) {
            return std::unexpected(secret_refusal(*field));
        }
        input.insert("config", *config);
    }
    if (const std::string* name = text(args, "name")) {
        input.insert("name", *name);
    }
    // Like config and name above, timing enters the input only when given, so the request carries
    // just the fields the caller wants changed.
    copy_timing(args, input);
    json::Object vars;
    vars.insert("id", check->id);
    vars.insert("input", std::move(input));
    auto got = send(hub, "McpUpdateCheck", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("check", at(*got, "/updateCheck"));
    return out;
}

Got<json::Object> check_set_paused(const hub::Client& hub, const json::Object& args) {
    auto check = check_of(hub, args);
    if (!check) {
        return std::unexpected(check.error());
    }
    json::Object vars;
    vars.insert("id", check->id);
    // Sends the wanted state instead of switching the present one, so repeating a call asks for
    // the same result. The flag must be present, as it is used without a test.
    vars.insert("paused", *flag(args, "paused"));
    auto got = send(hub, "McpSetCheckPaused", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("check", at(*got, "/setCheckPaused"));
    return out;
}

Got<json::Object> check_delete(const hub::Client& hub, const json::Object& args) {
    auto check = check_of(hub, args);
    if (!check) {
        return std::unexpected(check.error());
    }
    // The name is known only after check_of, so the comparison sits between the lookup and the
    // deletion. A check given by id is compared with the name the hub returned, so the id alone is
    // not enough to delete it.
    if (*text(args, "confirm") != check->name) {
        return std::unexpected(
            fmt::format("confirm must be the check's exact name, {}: nothing was deleted.",
                        shown(check->name)));
    }
    json::Object vars;
    vars.insert("id", check->id);
    auto got = send(hub, "McpDeleteCheck", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("deleted", at(*got, "/deleteCheck"));
    return out;
}

// The channel's id from its id or exact name.
Got<std::string> channel_id(const json::Value& channels, const std::string& given) {
    std::vector<std::string> named;
    // An answer that is not an array is treated as an empty list and ends in the message that no
    // channel matches.
    for (const json::Value& c : channels.if_array() ? *channels.if_array() : json::Array{}) {
        // An id wins over names, even over one already collected. If the first channel is named
        // "x1" and the second has the id "x1", then "x1" gives the second. For that reason the
        // names are judged only after the loop.
        if (str(c, "/id") == given) {
            return given;
        }
        if (str(c, "/name") == given) {
            named.push_back(str(c, "/id"));
        }
    }
    if (named.size() == 1) {
        return named.front();
    }
    if (named.size() > 1) {
        return std::unexpected(fmt::format("{} channels are named {}: give the channel's id.",
                                           named.size(), shown(given)));
    }
    return std::unexpected(fmt::format(
        "No channel is named or has the id {}: pelko_notifications_overview lists them.",
        shown(given)));
}

// Separate from channel_id so that set_notifications can resolve a whole list of channels against
// one answer from the hub.
Got<json::Value> channels(const hub::Client& hub) {
    auto got = send(hub, "McpChannels", json::Object{});
    if (!got) {
        return std::unexpected(got.error());
    }
    return at(*got, "/notificationChannels");
}

Got<json::Object> overview(const hub::Client& hub, const json::Object& args) {
    auto p = page(args);
    if (!p) {
        return std::unexpected(p.error());
    }
    json::Object vars;
    vars.insert("first", p->first);
    vars.insert("after", p->after);
    auto got = send(hub, "McpNotifications", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    // Only the deliveries carry a cursor. Channels and settings are put into the answer for each
    // page again.
    auto deliveries = nodes(*got, "/deliveries");
    json::Object out;
    out.insert("channels", at(*got, "/notificationChannels"));
    out.insert("settings", at(*got, "/notificationSettings"));
    out.insert("deliveries", std::move(deliveries.nodes));
    if (deliveries.next) {
        out.insert("nextCursor", *deliveries.next);
    }
    return out;
}

Got<json::Object> send_test(const hub::Client& hub, const json::Object& args) {
    auto all = channels(hub);
    if (!all) {
        return std::unexpected(all.error());
    }
    // Must succeed before the test is sent: an unknown name, or one that several channels share,
    // sends nothing.
    auto id = channel_id(*all, *text(args, "channel"));
    if (!id) {
        return std::unexpected(id.error());
    }
    json::Object vars;
    vars.insert("id", *id);
    auto got = send(hub, "McpSendTest", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("delivery", at(*got, "/sendTestNotification"));
    return out;
}

Got<json::Object> set_notifications(const hub::Client& hub, const json::Object& args) {
    const auto resend = integer(args, "resendEveryBeats");
    // Both ends are allowed: 0 and 1000 pass, -1 and 1001 are refused. The test comes first
    // because it needs no request.
    if (resend && (*resend < 0 || *resend > 1000)) {
        return std::unexpected(std::string("resendEveryBeats must be 0 to 1000."));
    }
    auto check = check_of(hub, args);
    if (!check) {
        return std::unexpected(check.error());
    }
    auto all = channels(hub);
    if (!all) {
        return std::unexpected(all.error());
    }
    // All channels are resolved before the change is sent, so one bad entry leaves the check's
    // notifications as they were. An empty list is accepted and sent as such. A channel given once
    // by id and once by name appears twice in ids.
    json::Array ids;
    for (const json::Value& given : *list(args, "channels")) {
        if (!given.if_string()) {
            return std::unexpected(std::string("channels must be channel ids or exact names."));
        }
        auto id = channel_id(*all, *given.if_string());
        if (!id) {
            return std::unexpected(id.error());
        }
        ids.push_back(*id);
    }
    json::Object input;
    input.insert("channelIds", std::move(ids));
    // The field is sent even when the caller left it out, with the value 0, so leaving it out does
    // not ask the hub to keep the present setting.
    input.insert("resendEveryBeats", resend.value_or(0));
    json::Object vars;
    vars.insert("checkId", check->id);
    vars.insert("input", std::move(input));
    auto got = send(hub, "McpSetCheckNotifications", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("notifications", at(*got, "/setCheckNotifications"));
    return out;
}

}  // namespace

// Judges the arguments alone, without a hub, and returns the refusal text, or nothing when the
// call may go on. Tools other than create and update pass, as does a missing or null config. The
// shape is tested before the secret fields, and only a shape refusal gets the pointer to the list
// of kinds.
std::optional<std::string> checks_refused(CheckTool tool, const json::Object& args) {
    const json::Value* config = args.find("config");
    if ((tool != CheckTool::create && tool != CheckTool::update) || config == nullptr ||
        config->is_null()) {
        return std::nullopt;
    }
    if (auto refused = checks::shape_refusal(*config, "config")) {
        return *refused + std::string(kinds_listed);
    }
    if (auto field = secret_field(*config)) {
        return secret_refusal(*field);
    }
    return std::nullopt;
}

// Deletion is what follows the switch, so a new CheckTool value needs its own case or it would
// reach check_delete.
Got<json::Object> checks(CheckTool tool, const json::Object& args, const hub::Client& hub) {
    switch (tool) {
        case CheckTool::get:
            return check_get(hub, args);
        case CheckTool::create:
            return check_create(hub, args);
        case CheckTool::update:
            return check_update(hub, args);
        case CheckTool::set_paused:
            return check_set_paused(hub, args);
        case CheckTool::remove:
            break;
    }
    return check_delete(hub, args);
}

// As in checks, the last tool is handled after the switch: a value without a returning case ends
// in set_notifications.
Got<json::Object> notifications(NotificationTool tool, const json::Object& args,
                                const hub::Client& hub) {
    switch (tool) {
        case NotificationTool::overview:
            return overview(hub, args);
        case NotificationTool::send_test:
            return send_test(hub, args);
        case NotificationTool::check_set_notifications:
            break;
    }
    return set_notifications(hub, args);
}

}  // namespace cli::mcp::run
