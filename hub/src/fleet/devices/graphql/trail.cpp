/*
 * Builds the audit entries for changes to sites, devices and their credentials. Each builder puts
 * the recorded values into a JSON object, picks an action and target, and writes the sentence,
 * then passes through entry, which fills the common fields. Credential builders go through
 * credential_entry first. Nothing is stored here: the caller receives the finished entry. The
 * settings helpers are shared by adding and updating, so both record a settings block in the same
 * shape.
 */
#include "fleet/devices/graphql/trail.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace hub::fleet::devices::graphql::trail {

namespace {

namespace json = boost::json;
using events::AuditAction;
using events::AuditTarget;

// Every entry of this area gets severity Info and source Device here, site changes included. The
// device field is left alone, so a builder that concerns a device sets it afterwards.
events::TrailEntry entry(AuditAction action, AuditTarget target, json::value change,
                         std::string message) {
    events::TrailEntry e;
    e.action = action;
    e.target = target;
    e.change = std::move(change);
    e.message = std::move(message);
    e.severity = events::Severity::Info;
    e.source = events::Source::Device;
    return e;
}

// The entries of one device's credentials.
events::TrailEntry credential_entry(AuditAction action, const Device& device, json::object change,
                                    std::string message) {
    // The target has the kind Credential but carries the device's id, so a device's SSH, RDP and
    // VNC credential entries share one target and differ in their change and message.
    events::TrailEntry e =
        entry(action, AuditTarget::record(AuditTarget::Kind::Credential, device.id),
              std::move(change), std::move(message));
    e.device = events::EventDevice{device.id, device.name};
    return e;
}

// The lower case form goes into the recorded change, while protocol_label gives the form for the
// sentence. Both treat whatever is not Rdp as VNC, so a further protocol needs its own branch in
// each.
std::string_view protocol_word(credentials::password::Protocol p) {
    return p == credentials::password::Protocol::Rdp ? "rdp" : "vnc";
}

std::string_view protocol_label(credentials::password::Protocol p) {
    return p == credentials::password::Protocol::Rdp ? "RDP" : "VNC";
}

// Address and prefix length joined by a slash, so a prefix of 24 ends the text in /24.
std::string subnet_text(const pg::Cidr& subnet) {
    return fmt::format("{}/{}", scalars::print_ip(subnet.address), subnet.prefix);
}

}  // namespace

events::TrailEntry site_added(const Site& site) {
    json::object change{{"name", site.name}, {"subnet", subnet_text(site.subnet)}};
    return entry(AuditAction::Create, AuditTarget::record(AuditTarget::Kind::Site, site.id),
                 std::move(change), fmt::format("Site {} added.", site.name));
}

events::TrailEntry wake_relay_changed(const Site& site, const std::optional<Device>& relay) {
    const AuditTarget target = AuditTarget::record(AuditTarget::Kind::Site, site.id);
    // Clearing is recorded as an explicit null, and the entry names no device because none is
    // involved any more.
    if (!relay) {
        return entry(AuditAction::Update, target, json::object{{"wakeRelay", nullptr}},
                     fmt::format("Site {} wake relay cleared.", site.name));
    }
    json::object change{
        {"wakeRelay", json::object{{"id", relay->id.to_string()}, {"name", relay->name}}}};
    events::TrailEntry e =
        entry(AuditAction::Update, target, std::move(change),
              fmt::format("Site {} wake relay set to {}.", site.name, relay->name));
    // The target stays the site; the relay is attached as the event's device, so the entry refers
    // to both.
    e.device = events::EventDevice{relay->id, relay->name};
    return e;
}

// Records how the sign-in is done, through the stored form of auth, and reads no password or key.
// A new settings member appears in the trail only once it is added here.
json::object ssh_json(const SshSettings& ssh) {
    return json::object{{"enabled", ssh.enabled},
                        {"port", ssh.port},
                        {"username", ssh.username},
                        {"signIn", stored(ssh.auth)}};
}

// The domain is optional and becomes null when unset, so the key is present either way. Both arms
// are wrapped in json::value because the conditional needs one common type.
json::object rdp_json(const RdpSettings& rdp) {
    return json::object{{"enabled", rdp.enabled},
                        {"port", rdp.port},
                        {"username", rdp.username},
                        {"domain", rdp.domain ? json::value(*rdp.domain) : json::value(nullptr)},
                        {"security", stored(rdp.security)},
                        {"ignoreCertificate", rdp.ignore_certificate},
                        {"resizeMethod", stored(rdp.resize_method)},
                        {"audioOut", rdp.audio_out},
                        {"microphone", rdp.microphone},
                        {"sharedDrive", rdp.shared_drive}};
}

// The username is optional here, unlike in the SSH and RDP blocks, and is recorded as null when
// unset.
json::object vnc_json(const VncSettings& vnc) {
    return json::object{
        {"enabled", vnc.enabled},
        {"port", vnc.port},
        {"username", vnc.username ? json::value(*vnc.username) : json::value(nullptr)}};
}

json::object transfer_json(const TransferPolicy& transfer) {
    return json::object{{"upload", transfer.upload},
                        {"download", transfer.download},
                        {"copy", transfer.copy},
                        {"paste", transfer.paste}};
}

// The settings come from the request, while the id and the name in the sentence come from the
// stored device. A parameter called stored, as in the header, would hide the stored() function
// called below.
events::TrailEntry device_added(const Device& stored_device, const NewDevice& device,
                                bool default_check) {
    // Built first so it can be moved into the change; a device without tags records an empty
    // array.
    json::array tags;
    for (const std::string& t : device.tags) {
        tags.emplace_back(t);
    }
    const RemoteForm& remote = device.remote;
    json::object change{
        {"siteId", device.site_id.to_string()},
        {"name", device.name},
        {"host", device.host},
        {"kind", device.kind},
        {"os", stored(device.os)},
        {"tags", std::move(tags)},
        {"ssh", ssh_json(device.ssh)},
        {"rdp", rdp_json(remote.rdp)},
        {"vnc", vnc_json(remote.vnc)},
        {"macAddress",
         remote.mac_address ? json::value(remote.mac_address->to_string()) : json::value(nullptr)},
        {"metricsSource", stored(remote.metrics_source)},
        {"transfer", transfer_json(remote.transfer)},
        {"sessionLimit",
         remote.session_limit ? json::value(int(*remote.session_limit)) : json::value(nullptr)}};
    // The key is written only when the check was added, so its absence means no and false is never
    // recorded.
    if (default_check) {
        change["defaultCheck"] = true;
    }
    events::TrailEntry e =
        entry(AuditAction::Create, AuditTarget::record(AuditTarget::Kind::Device, stored_device.id),
              std::move(change), fmt::format("Device {} added.", stored_device.name));
    e.device = events::EventDevice{stored_device.id, stored_device.name};
    return e;
}

events::TrailEntry device_updated(const Device& stored_device, const DeviceChange& change) {
    json::object o;
    if (change.site_id) {
        o["siteId"] = change.site_id->to_string();
    }
    if (change.name) {
        o["name"] = *change.name;
    }
    if (change.host) {
        o["host"] = *change.host;
    }
    if (change.kind) {
        o["kind"] = *change.kind;
    }
    if (change.os) {
        o["os"] = stored(*change.os);
    }
    if (change.tags) {
        // The given list is recorded in full, not as tags added or removed; an empty list gives an
        // empty array.
        json::array tags;
        for (const std::string& t : *change.tags) {
            tags.emplace_back(t);
        }
        o["tags"] = std::move(tags);
    }
    if (change.maintenance) {
        o["maintenance"] = *change.maintenance;
    }
    // A settings block is recorded whole, even if the request altered just one of its members.
    if (change.ssh) {
        o["ssh"] = ssh_json(*change.ssh);
    }
    const RemoteChange& remote = change.remote;
    if (remote.rdp) {
        o["rdp"] = rdp_json(*remote.rdp);
    }
    if (remote.vnc) {
        o["vnc"] = vnc_json(*remote.vnc);
    }
    // Three cases: an address is written as text, Cleared as null, and anything else leaves the
    // key out. Null therefore means the address was removed, and a missing key means it was not
    // part of the change.
    if (const MacAddress* mac = std::get_if<MacAddress>(&remote.mac_address)) {
        o["macAddress"] = mac->to_string();
    } else if (std::holds_alternative<Cleared>(remote.mac_address)) {
        o["macAddress"] = nullptr;
    }
    if (remote.metrics_source) {
        o["metricsSource"] = stored(*remote.metrics_source);
    }
    if (remote.transfer) {
        o["transfer"] = transfer_json(*remote.transfer);
    }
    // The same three cases as the address: a limit of 3 records 3, Cleared records null, and
    // otherwise the key is absent. The value is widened to int before it is stored.
    if (const std::uint8_t* limit = std::get_if<std::uint8_t>(&remote.session_limit)) {
        o["sessionLimit"] = int(*limit);
    } else if (std::holds_alternative<Cleared>(remote.session_limit)) {
        o["sessionLimit"] = nullptr;
    }
    events::TrailEntry e =
        entry(AuditAction::Update, AuditTarget::record(AuditTarget::Kind::Device, stored_device.id),
              std::move(o), fmt::format("Device {} updated.", stored_device.name));
    e.device = events::EventDevice{stored_device.id, stored_device.name};
    return e;
}

// Host, name and site are copied into the change, so the entry can be understood without the
// device's row.
events::TrailEntry device_deleted(const Device& removed) {
    json::object change{
        {"host", removed.host}, {"name", removed.name}, {"siteId", removed.site_id.to_string()}};
    events::TrailEntry e =
        entry(AuditAction::Delete, AuditTarget::record(AuditTarget::Kind::Device, removed.id),
              std::move(change), fmt::format("Device {} deleted.", removed.name));
    e.device = events::EventDevice{removed.id, removed.name};
    return e;
}

events::TrailEntry credential_set(const Device& device,
                                  const credential_input::CredentialKind& kind) {
    json::object change;
    // Only the form and the encrypted flag are read. The flag is recorded for a private key alone,
    // since it has no bearing on a password.
    if (kind.form == credential_input::CredentialKind::Form::Password) {
        change["kind"] = "password";
    } else {
        change["encrypted"] = kind.encrypted;
        change["kind"] = "privateKey";
    }
    return credential_entry(AuditAction::Update, device, std::move(change),
                            fmt::format("Device {} SSH credential set.", device.name));
}

// Setting a credential counts as Update and clearing it as Delete; the RDP and VNC passwords below
// follow the same rule.
events::TrailEntry credential_cleared(const Device& device) {
    return credential_entry(AuditAction::Delete, device, json::object{{"cleared", true}},
                            fmt::format("Device {} SSH credential cleared.", device.name));
}

// The protocol key tells this apart from an SSH password, whose change has the same kind but no
// protocol.
events::TrailEntry password_set(const Device& device, credentials::password::Protocol protocol) {
    json::object change{{"kind", "password"}, {"protocol", protocol_word(protocol)}};
    return credential_entry(
        AuditAction::Update, device, std::move(change),
        fmt::format("Device {} {} password set.", device.name, protocol_label(protocol)));
}

// Kind and protocol are kept beside the cleared flag, so the change shows which of the device's
// passwords went; an SSH clearing records the flag alone.
events::TrailEntry password_cleared(const Device& device,
                                    credentials::password::Protocol protocol) {
    json::object change{
        {"cleared", true}, {"kind", "password"}, {"protocol", protocol_word(protocol)}};
    return credential_entry(
        AuditAction::Delete, device, std::move(change),
        fmt::format("Device {} {} password cleared.", device.name, protocol_label(protocol)));
}

}  // namespace hub::fleet::devices::graphql::trail
