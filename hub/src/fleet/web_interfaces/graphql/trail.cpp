/*
 * Builds the audit entries for changes to web interfaces. Each public builder gathers its details
 * as JSON and words a message, then passes both to `entry`, which fills in what all of them share.
 * Entries that describe an interface start from `fields`, which puts the address through `origin`
 * so that paths and queries stay out of the log.
 */
#include "fleet/web_interfaces/graphql/trail.hpp"

#include <fmt/format.h>

#include "url/url.hpp"

namespace hub::fleet::web_interfaces::graphql::trail {

namespace {

namespace json = boost::json;
using events::AuditAction;
using events::AuditTarget;

// The target is the device even when the change concerns an interface or a check; those are named
// only inside `change`.
events::TrailEntry entry(AuditAction action, const devices::Device& device, json::object change,
                         std::string message) {
    events::TrailEntry e;
    e.action = action;
    e.target = AuditTarget::record(AuditTarget::Kind::Device, device.id);
    e.change = std::move(change);
    e.message = std::move(message);
    e.device = events::EventDevice{device.id, device.name};
    e.severity = events::Severity::Info;
    e.source = events::Source::Device;
    return e;
}

}  // namespace

// A text that does not parse gives an empty origin instead of an error, so the entry can still be
// written.
std::string origin(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed) {
        return {};
    }
    return parsed->browser_origin();
}

// Uses the `stored` form of `openIn`, not the spelling the API answers with.
json::object fields(const WebInterface& interface) {
    return json::object{{"interfaceId", interface.id.to_string()},
                        {"origin", origin(interface.url)},
                        {"label", interface.label},
                        {"openIn", stored(interface.open_in)}};
}

events::TrailEntry added(const WebInterface& interface, const devices::Device& device) {
    return entry(AuditAction::Create, device, fields(interface),
                 fmt::format("Web interface {} added.", interface.label));
}

// Describes the new state in full and adds keys about the old one only where something differs, so
// a missing key means no change.
events::TrailEntry updated(const Updated& change, const devices::Device& device) {
    const WebInterface& before = change.previous;
    const WebInterface& after = change.current;
    json::object details = fields(after);
    // Set only when a pin was there and is gone; an interface that never had one gets no key, not
    // a false.
    if (before.pin && !after.pin) {
        details["pinDropped"] = true;
    }
    const std::string was = origin(before.url);
    if (was != origin(after.url)) {
        details["previousOrigin"] = was;
    }
    if (before.label != after.label) {
        details["previousLabel"] = before.label;
    }
    return entry(AuditAction::Update, device, std::move(details),
                 fmt::format("Web interface {} updated.", after.label));
}

events::TrailEntry deleted(WebInterfaceId id, const devices::Device& device) {
    return entry(AuditAction::Delete, device, json::object{{"interfaceId", id.to_string()}},
                 "Web interface deleted.");
}

events::TrailEntry suggestion_accepted(const WebInterface& interface, const devices::Device& device,
                                       CheckId check, bool created) {
    json::object details = fields(interface);
    details["checkId"] = check.to_string();
    details["created"] = created;
    return entry(AuditAction::Accept, device, std::move(details),
                 fmt::format("Web interface {} accepted from a check.", interface.label));
}

events::TrailEntry certificate_accepted(const WebInterface& interface,
                                        const devices::Device& device) {
    json::object details = fields(interface);
    // Guards the dereference; without a pin the entry simply has no fingerprint. The rendering is
    // the one the API uses for `pinnedFingerprintSha256`.
    if (interface.pin) {
        details["fingerprint"] = interface.pin->fingerprint.rendered(std::nullopt);
    }
    return entry(AuditAction::Accept, device, std::move(details),
                 fmt::format("Certificate of web interface {} accepted.", interface.label));
}

// There is no interface to describe here, so the details hold the check's id and a flag that sets
// this apart from other updates of the device.
events::TrailEntry suggestion_dismissed(CheckId check, const devices::Device& device) {
    return entry(AuditAction::Update, device,
                 json::object{{"checkId", check.to_string()}, {"dismissed", true}},
                 "Web interface suggestion dismissed.");
}

}  // namespace hub::fleet::web_interfaces::graphql::trail
