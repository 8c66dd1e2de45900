// The web set: adding, changing and deleting a device's web interfaces.

#include "mcp/catalogue.hpp"

namespace cli::mcp::tools {
namespace {

using namespace schema;
using P = Presence;

const Enum open_in_input{
    "OpenInInput", "Where the interface opens (`OpenIn`).", {"PELKO_TAB", "SYSTEM_BROWSER"}};

// The fields that create and update have in common, returned as a new list on each call so that
// each schema can merge them behind its own leading fields. For a page on host `nas` at port 8443
// with no label given, the label becomes `nas`.
Fields interface_fields() {
    return {
        text("url",
             "The page's address, such as `https://192.168.1.10:8443`. No user name or password in "
             "it."),
        text("label", "A label; defaults to the URL's host.", P::optional),
        one_of("openIn", open_in_input, "`PELKO_TAB` (default) or `SYSTEM_BROWSER`.", P::optional)};
}

constexpr std::string_view device_id = "The device's id or exact name.";
constexpr std::string_view interface_id = "The interface's id or exact label.";

Schema create_input() {
    static const Schema s = input_schema(merged({text("device", device_id)}, interface_fields()));
    return s;
}

// Adds `interface` to pick the entry to change. `url` comes from the shared list with the same
// presence as in create, so making it optional for updates alone would need a separate list.
Schema update_input() {
    static const Schema s = input_schema(
        merged({text("device", device_id), text("interface", interface_id)}, interface_fields()));
    return s;
}

// `interface` accepts an id or a label, but `confirm` only the label, so a caller working from an
// id still has to look up the name the operator knows.
Schema delete_input() {
    static const Schema s = input_schema(
        {text("device", device_id), text("interface", interface_id),
         text("confirm", "The interface's exact label, as the operator confirmed it.")});
    return s;
}

// Create and update both return this field, so their results have one shape. Delete returns just
// an id string.
constexpr ResultField changed_interface{
    "webInterface", "object", "id, deviceId, label, url, openIn, pinned certificate fingerprint."};

}  // namespace

// Create and update return from inside the switch; `remove` breaks out to the final return. A new
// enumerator without a case would get the delete definition as well, so add its case first.
Definition web(WebTool tool) {
    switch (tool) {
        case WebTool::create:
            return define("pelko_web_interface_create", Access::change, Effect::creates,
                          "Adds a web interface (an admin page the operator opens in Pelko) to a "
                          "device. The "
                          "operator accepts its certificate in the client. Returns the interface.",
                          create_input())
                .returns({changed_interface});
        case WebTool::update:
            return define("pelko_web_interface_update", Access::change, Effect::changes,
                          "Changes a web interface's URL, label or where it opens. Returns it.",
                          update_input())
                .returns({changed_interface});
        case WebTool::remove:
            break;
    }
    return define("pelko_web_interface_delete", Access::change, Effect::removes,
                  "Deletes a web interface of a device. Ask the operator first; confirm must be "
                  "its exact label.",
                  delete_input())
        .returns({{"deleted", "string", "The deleted interface's id."}});
}

}  // namespace cli::mcp::tools
