// The notifications set: the channels and deliveries, a test send, and a
// check's channels.

#include "mcp/catalogue.hpp"

namespace cli::mcp::tools {
namespace {

using namespace schema;
using P = Presence;

// Paging applies to the deliveries alone: the result promises every channel, and its nextCursor
// leads to older deliveries.
Schema overview_input() {
    static const Schema s = input_schema(page());
    return s;
}

Schema test_input() {
    static const Schema s = input_schema({text("channel", "The channel's id or exact name.")});
    return s;
}

// `device` is optional because an id is enough for a check, while a check's name is accepted only
// together with its device; the text has to say so, as a Presence cannot depend on another field.
// `channels` is explicitly required because it replaces the list and an empty one means none, so a
// forgotten list must not look like a wish to clear it. With resendEveryBeats at 5, a check that
// stays DOWN is told again after every 5 DOWN heartbeats; 0 sends no repeats.
Schema check_channels_input() {
    static const Schema s = input_schema(
        {text("check", "The check's id, or its exact name together with `device`."),
         text("device", "The device's id or exact name; needed when `check` is a name.",
              P::optional),
         texts("channels",
               "The channels the check tells (ids or exact names); this replaces the list. Empty: "
               "none.",
               P::required),
         int64("resendEveryBeats",
               "Tell again after each N DOWN heartbeats, 0 to 1000; 0 never (default 0).",
               P::optional)});
    return s;
}

}  // namespace

// check_set_notifications takes the return after the switch. A new enumerator needs its own case,
// or it would receive that definition as well.
Definition notifications(NotificationTool tool) {
    switch (tool) {
        case NotificationTool::overview:
            return define("pelko_notifications_overview", Access::read, Effect::none,
                          "The notification channels (id, name, kind such as EMAIL, NTFY, WEBHOOK, "
                          "APPRISE; whether "
                          "new checks use it; its last delivery), the certificate warning days and "
                          "the latest "
                          "deliveries (ok or not, HTTP code). Never an address or setting. Next: "
                          "pelko_check_set_notifications.",
                          overview_input())
                .returns({{"channels", "array", "Every channel."},
                          {"settings", "object", "certificateDays."},
                          {"deliveries", "array", "The latest deliveries, newest first."},
                          {"nextCursor", "string", "Give as `after` for older deliveries."}});
        // The result row lists ok, code and at, and has no failure reason, because a reason can
        // contain the channel's address. Keep that in mind before adding a field here. The effect
        // is triggers, as for waking a device.
        case NotificationTool::send_test:
            return define("pelko_notification_send_test", Access::change, Effect::triggers,
                          "Sends a test message through a channel. Returns whether it was "
                          "delivered and the HTTP "
                          "code; the failure reason is left out because it can hold the channel's "
                          "address (the "
                          "operator sees it with `pelko notify deliveries`).",
                          test_input())
                .returns({{"delivery", "object", "The test delivery: ok, code, at."}});
        case NotificationTool::check_set_notifications:
            break;
    }
    return define("pelko_check_set_notifications", Access::change, Effect::changes,
                  "Sets which channels a check tells when it goes DOWN or UP, and how often it "
                  "repeats. Returns the "
                  "check's notification settings.",
                  check_channels_input())
        .returns({{"notifications", "object", "resendEveryBeats and channels."}});
}

}  // namespace cli::mcp::tools
