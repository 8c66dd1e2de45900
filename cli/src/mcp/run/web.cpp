// The web interface and VPN tools carried out.

#include <fmt/format.h>

#include "mcp/run/sets.hpp"
#include "mcp/untrusted.hpp"

namespace cli::mcp::run {
namespace {

// What interface_of hands to update and delete: the id goes into the hub's mutation, and the label
// is what a delete's `confirm` is compared with.
struct Interface {
    std::string id;
    std::string label;
};

// The device's interface from its id or exact label.
Got<Interface> interface_of(const hub::Client& hub, const std::string& device,
                            const std::string& given) {
    json::Object vars;
    vars.insert("id", device);
    auto got = send(hub, "McpWebInterfaces", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    // Label matches are gathered rather than returned at once, because a later interface may carry
    // `given` as its id, and an id wins over a label. Two interfaces labelled "Admin" are refused
    // by that label, yet each can still be reached by its id.
    std::vector<Interface> labelled;
    const json::Value* all = json::find(*got, "/device/webInterfaces");
    // An answer without an array there is read as an empty list, so it ends in the refusal below
    // that no interface matches.
    for (const json::Value& w : all && all->if_array() ? *all->if_array() : json::Array{}) {
        const json::Value id = at(w, "/id");
        const json::Value label = at(w, "/label");
        // An id or label that is not text becomes an empty string.
        Interface i{id.if_string() ? *id.if_string() : std::string(),
                    label.if_string() ? *label.if_string() : std::string()};
        if (i.id == given) {
            return i;
        }
        if (i.label == given) {
            labelled.push_back(std::move(i));
        }
    }
    if (labelled.size() == 1) {
        return labelled.front();
    }
    if (labelled.size() > 1) {
        return std::unexpected(
            fmt::format("{} web interfaces of the device are labelled {}: give the interface's id.",
                        labelled.size(), shown(given)));
    }
    return std::unexpected(fmt::format(
        "The device has no web interface labelled or with the id {}: pelko_device_get lists them.",
        shown(given)));
}

// The input that create and update share. `url` must be present in the arguments, as its pointer
// is dereferenced untested; an absent label or openIn is left out of the input instead of being
// sent as null.
json::Object interface_input(const json::Object& args) {
    json::Object input;
    input.insert("url", *text(args, "url"));
    if (const std::string* label = text(args, "label")) {
        input.insert("label", *label);
    }
    if (const std::string* open_in = text(args, "openIn")) {
        input.insert("openIn", *open_in);
    }
    return input;
}

Got<json::Object> create_interface(const hub::Client& hub, const json::Object& args) {
    auto device = device_id(hub, *text(args, "device"));
    if (!device) {
        return std::unexpected(device.error());
    }
    json::Object vars;
    vars.insert("deviceId", *device);
    vars.insert("input", interface_input(args));
    auto got = send(hub, "McpCreateWebInterface", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("webInterface", at(*got, "/createWebInterface"));
    return out;
}

Got<json::Object> update_interface(const hub::Client& hub, const json::Object& args) {
    auto device = device_id(hub, *text(args, "device"));
    if (!device) {
        return std::unexpected(device.error());
    }
    auto found = interface_of(hub, *device, *text(args, "interface"));
    if (!found) {
        return std::unexpected(found.error());
    }
    json::Object vars;
    // The id comes from the hub's record, since the `interface` argument may have been a label.
    vars.insert("id", found->id);
    vars.insert("input", interface_input(args));
    auto got = send(hub, "McpUpdateWebInterface", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("webInterface", at(*got, "/updateWebInterface"));
    return out;
}

Got<json::Object> delete_interface(const hub::Client& hub, const json::Object& args) {
    auto device = device_id(hub, *text(args, "device"));
    if (!device) {
        return std::unexpected(device.error());
    }
    auto found = interface_of(hub, *device, *text(args, "interface"));
    if (!found) {
        return std::unexpected(found.error());
    }
    // Compared with the label the hub holds, even when the interface was given by id, and before
    // anything is sent. For an interface "w1" labelled "Admin", both "w1" and "admin" are refused.
    if (*text(args, "confirm") != found->label) {
        return std::unexpected(
            fmt::format("confirm must be the interface's exact label, {}: nothing was deleted.",
                        shown(found->label)));
    }
    json::Object vars;
    vars.insert("id", found->id);
    auto got = send(hub, "McpDeleteWebInterface", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("deleted", at(*got, "/deleteWebInterface"));
    return out;
}

Got<json::Object> vpn_status(const hub::Client& hub, const json::Object& args) {
    auto got = send(hub, "McpVpn", json::Object{});
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Value picture = at(*got, "/vpn");
    // Without `detail`, each node is cut down to the keys below; the other members of the picture
    // stay whole.
    if (!flag(args, "detail").value_or(false)) {
        if (json::Value* list = picture.if_object() ? picture.if_object()->find("nodes") : nullptr;
            list && list->if_array()) {
            for (json::Value& node : *list->if_array()) {
                json::Object brief;
                for (std::string_view key :
                     {"name", "address", "os", "role", "online", "keyState", "path", "inPelko"}) {
                    // A key the node lacks is inserted as null, which carry_out later drops
                    // through without_nulls.
                    brief.insert(std::string(key), at(node, fmt::format("/{}", key)));
                }
                // Replaced only after the loop, because every key is read from the old node.
                node = std::move(brief);
            }
        }
    }
    json::Object out;
    out.insert("loginServer", at(*got, "/vpnLoginServer"));
    out.insert("vpn", std::move(picture));
    return out;
}

Got<json::Object> approve_route(const hub::Client& hub, const json::Object& args) {
    auto site = site_id(hub, *text(args, "site"));
    if (!site) {
        return std::unexpected(site.error());
    }
    json::Object vars;
    vars.insert("siteId", *site);
    auto got = send(hub, "McpApproveRoute", std::move(vars));
    if (!got) {
        return std::unexpected(got.error());
    }
    json::Object out;
    out.insert("approved", at(*got, "/approveSiteRoute"));
    return out;
}

}  // namespace

// Only create and update return from inside the switch; whatever leaves it runs the delete, so a
// new WebTool needs its own case.
Got<json::Object> web(WebTool tool, const json::Object& args, const hub::Client& hub) {
    switch (tool) {
        case WebTool::create:
            return create_interface(hub, args);
        case WebTool::update:
            return update_interface(hub, args);
        case WebTool::remove:
            break;
    }
    return delete_interface(hub, args);
}

// Position 0 reads the status and every other position approves a route, so a further VPN tool
// needs its own branch here.
Got<json::Object> vpn(std::uint8_t position, const json::Object& args, const hub::Client& hub) {
    return position == 0 ? vpn_status(hub, args) : approve_route(hub, args);
}

}  // namespace cli::mcp::run
