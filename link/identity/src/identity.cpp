// The identity files: their JSON, read strictly where it holds keys and
// written compact in a fixed order.

#include "identity/identity.hpp"

#include "devices/devices.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace pelko::link::identity {

namespace {

// Turns the hub's and the device's identity into JSON documents and back. A load that finds no
// file generates keys and saves them before returning; other read errors are passed on, and
// content that does not parse gives the error built here, with nothing written. Saves end in
// write_wiped, and loads wipe the document they parsed, so both directions clear the JSON copy of
// the keys after use.
statedir::Error damaged(std::string_view file) {
    return statedir::Error{
        statedir::ErrorKind::Damaged,
        std::string(statedir::text_of(statedir::ErrorKind::Damaged)) + ": " + std::string(file),
        {}};
}

// Null both for an absent member and for one that is not text; load_hub treats either as damage.
const std::string* text_member(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v == nullptr ? nullptr : v->if_string();
}

// A relay member: absent or null is none; anything but a relay record is
// nothing at all.
std::optional<tunnel::Relay> relay_member(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->is_null()) {
        return tunnel::Relay();
    }
    auto relay = tunnel::Relay::from_json(json::write(*v));
    if (!relay) {
        return std::nullopt;
    }
    return std::move(*relay);
}

// A relay whose text does not parse is stored as null, which relay_member reads back as no relay.
json::Value relay_value(const tunnel::Relay& relay) {
    auto v = json::parse(relay.to_json());
    return v ? std::move(*v) : json::Value(nullptr);
}

// Writes the document and wipes the secrets it held.
Result<void> write_wiped(const statedir::Dir& dir, std::string_view file, json::Value value) {
    auto written = dir.write(file, value);
    // Wiping comes after the write, which still needs the value, and also happens when the write
    // failed; the result is kept for the caller.
    json::wipe(value);
    return written;
}

}  // namespace

std::expected<Hub, NoRelayAnnounced> Hub::switched() const {
    if (next_relay.is_zero()) {
        return std::unexpected(NoRelayAnnounced{});
    }
    Hub h = clone();
    h.relay = next_relay;
    // With relay A and next relay B, the result has relay B and no next one, so switching it again
    // gives NoRelayAnnounced. The keys stay the same.
    h.next_relay = tunnel::Relay();
    return h;
}

Result<void> Hub::save(const statedir::Dir& dir) const {
    json::Object o;
    o.insert("key", key.reveal());
    o.insert("presharedKey", psk.reveal());
    o.insert("relay", relay_value(relay));
    o.insert("nextRelay", relay_value(next_relay));
    return write_wiped(dir, hub_file, json::Value(std::move(o)));
}

Result<Hub> load_hub(const statedir::Dir& dir) {
    auto read = dir.read(hub_file);
    // Only a missing file may lead to new keys. Doing this on another read error could replace an
    // existing identity with a fresh one.
    if (!read && read.error().kind == statedir::ErrorKind::NoSuchFile) {
        Hub fresh{tunnel::PrivateKey::generate(), tunnel::PresharedKey::generate(), {}, {}};
        // A key that could not be saved is not handed out, since the next start would not find it
        // again.
        if (auto saved = fresh.save(dir); !saved) {
            return std::unexpected(saved.error());
        }
        return fresh;
    }
    if (!read) {
        return std::unexpected(read.error());
    }
    json::Value doc = std::move(*read);
    const json::Object* o = doc.if_object();
    std::optional<Hub> hub;
    if (o != nullptr) {
        const std::string* key_text = text_member(*o, "key");
        const std::string* psk_text = text_member(*o, "presharedKey");
        // A missing member becomes the same kind of failure as an unreadable key, so the single
        // check below covers both.
        auto key = key_text ? tunnel::PrivateKey::parse(*key_text)
                            : std::expected<tunnel::PrivateKey, tunnel::Error>(
                                  std::unexpected(tunnel::Error::of(tunnel::Error::Kind::NotAKey)));
        auto psk = psk_text ? tunnel::PresharedKey::parse(*psk_text)
                            : std::expected<tunnel::PresharedKey, tunnel::Error>(
                                  std::unexpected(tunnel::Error::of(tunnel::Error::Kind::NotAKey)));
        auto relay = relay_member(*o, "relay");
        auto next = relay_member(*o, "nextRelay");
        if (key && psk && relay && next) {
            hub = Hub{std::move(*key), std::move(*psk), std::move(*relay), std::move(*next)};
        }
    }
    // Reached whether or not the members parsed; an early return above would skip the wipe.
    json::wipe(doc);
    if (!hub) {
        return std::unexpected(damaged(hub_file));
    }
    return std::move(*hub);
}

Result<void> Device::save(const statedir::Dir& dir) const {
    json::Object o;
    o.insert("key", key.reveal());
    // Empty members are left out rather than written as empty text, which load_device would try to
    // parse. Their absence loads as the default value, so a saved identity reads back the same.
    if (!hub.is_zero()) {
        o.insert("hub", hub.reveal());
    }
    if (!hub_name.empty()) {
        o.insert("hubName", hub_name);
    }
    if (!next_hub.is_zero()) {
        o.insert("nextHub", next_hub.reveal());
    }
    if (expires != Time{}) {
        o.insert("expires", devices::time_text(expires));
    }
    if (!next_key.is_zero()) {
        o.insert("nextKey", next_key.reveal());
    }
    return write_wiped(dir, device_file, json::Value(std::move(o)));
}

Result<Device> load_device(const statedir::Dir& dir) {
    auto read = dir.read(device_file);
    if (!read && read.error().kind == statedir::ErrorKind::NoSuchFile) {
        Device fresh;
        fresh.key = tunnel::PrivateKey::generate();
        if (auto saved = fresh.save(dir); !saved) {
            return std::unexpected(saved.error());
        }
        return fresh;
    }
    if (!read) {
        return std::unexpected(read.error());
    }
    json::Value doc = std::move(*read);
    // A lambda, so that its early returns leave only the parsing and the wipe below still runs.
    // The strings in the result are copies and do not depend on the document.
    auto parsed = [&]() -> std::optional<Device> {
        const json::Object* o = doc.if_object();
        if (o == nullptr) {
            return std::nullopt;
        }
        Device d;
        // A member of another type than text counts as damaged, like a text
        // that does not read.
        auto text = [&](std::string_view key, bool& bad) -> const std::string* {
            const json::Value* v = o->find(key);
            if (v == nullptr || v->is_null()) {
                return nullptr;
            }
            if (v->if_string() == nullptr) {
                // The caller gets null, as for an absent member, so the flag has to carry the
                // difference: a hubName of 5 is skipped here and refused at the final check of
                // bad.
                bad = true;
            }
            return v->if_string();
        };
        bool bad = false;
        if (const std::string* at = text("expires", bad)) {
            auto t = devices::parse_time(*at);
            if (!t) {
                return std::nullopt;
            }
            d.expires = *t;
        }
        if (const std::string* name = text("hubName", bad)) {
            d.hub_name = *name;
        }
        const std::string* key = text("key", bad);
        // The key is the one member a device file must have.
        if (key == nullptr) {
            return std::nullopt;
        }
        auto k = tunnel::PrivateKey::parse(*key);
        if (!k) {
            return std::nullopt;
        }
        d.key = std::move(*k);
        if (const std::string* next_hub = text("nextHub", bad)) {
            // The parsed address serves only as a check; the stored one is built from the original
            // text.
            if (!tunnel::parse_address(*next_hub)) {
                return std::nullopt;
            }
            d.next_hub = tunnel::Address(*next_hub);
        }
        if (const std::string* next_key = text("nextKey", bad)) {
            auto nk = tunnel::PrivateKey::parse(*next_key);
            if (!nk) {
                return std::nullopt;
            }
            d.next_key = std::move(*nk);
        }
        if (const std::string* hub = text("hub", bad)) {
            if (!tunnel::parse_address(*hub)) {
                return std::nullopt;
            }
            d.hub = tunnel::Address(*hub);
        }
        // Checked after the last member is read, so that a wrong type in any of the optional ones
        // is caught.
        if (bad) {
            return std::nullopt;
        }
        return d;
    }();
    json::wipe(doc);
    if (!parsed) {
        return std::unexpected(damaged(device_file));
    }
    return std::move(*parsed);
}

}  // namespace pelko::link::identity
