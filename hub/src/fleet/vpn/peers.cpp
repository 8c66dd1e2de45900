/*
 * Turns the status JSON of a mesh node into typed values. The node's own entry must read in full
 * or the whole status is unreadable, while a peer that doesn't read is left out and the others
 * stay. The small field readers return false on a bad value, and the peer reader chains them so
 * that the first failure ends it.
 */
#include "fleet/vpn/peers.hpp"

#include <chrono>

#include "json/read.hpp"
#include "scalars.hpp"
#include "text.hpp"

namespace hub::fleet::vpn::peers {

namespace {

const Error kUnreadable = Error::of(Error::Kind::Unreadable);

std::unexpected<Error> unreadable() {
    return std::unexpected(kUnreadable);
}

// A required text: present, and a string.
bool required_text(const json::Object& o, std::string_view key, std::string& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->if_string() == nullptr) {
        return false;
    }
    out = *v->if_string();
    return true;
}

// An optional text: absent gives empty; null is refused.
bool text_or_empty(const json::Object& o, std::string_view key, std::string& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr) {
        return true;
    }
    if (v->if_string() == nullptr) {
        return false;
    }
    out = *v->if_string();
    return true;
}

// An absent optional flag leaves `out` at its default. A null is refused even when the flag is
// optional.
bool flag(const json::Object& o, std::string_view key, bool required, bool& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr) {
        return !required;
    }
    if (v->if_bool() == nullptr) {
        return false;
    }
    out = *v->if_bool();
    return true;
}

// null or absent: the empty list; an array: every element must read.
template <class T, class Read>
bool null_is_empty(const json::Object& o, std::string_view key, std::vector<T>& out, Read read) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    const json::Array* items = v->if_array();
    if (items == nullptr) {
        return false;
    }
    // On failure `out` may already hold the earlier elements; the caller must drop it, as
    // `read_peer` does with its whole peer.
    for (const json::Value& item : *items) {
        const std::string* s = item.if_string();
        if (s == nullptr) {
            return false;
        }
        auto got = read(*s);
        if (!got) {
            return false;
        }
        out.push_back(std::move(*got));
    }
    return true;
}

// Absent, null and the zero time all end as no moment; false means only that a value is there and
// can't be read.
bool moment(const json::Object& o, std::string_view key, std::optional<Instant>& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr) {
        return true;
    }
    auto got = zero_is_none(*v);
    if (!got) {
        return false;
    }
    out = *got;
    return true;
}

}  // namespace

// The outer result tells whether the value could be read, the inner optional whether there is a
// time. Null gives no time, a number gives an error.
std::expected<std::optional<Instant>, Error> zero_is_none(const json::Value& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    const std::string* s = value.if_string();
    if (s == nullptr) {
        return unreadable();
    }
    // Read to the microsecond first: the zero time of year 1 lies outside
    // the nanosecond clock.
    auto wide = scalars::read_stored_date_time(*s);
    if (!wide) {
        return unreadable();
    }
    using namespace std::chrono;
    // "0001-01-01T00:00:00Z" stands for no time set, so year 1 and anything before it become none.
    if (year_month_day(floor<days>(*wide)).year() <= year{1}) {
        return std::nullopt;
    }
    // The second read gives the exact value. It must follow the year test, or the zero time would
    // come back as an error instead of none.
    auto exact = scalars::read_date_time(*s);
    if (!exact) {
        return unreadable();
    }
    return *exact;
}

std::optional<Peer> read_peer(const json::Value& value) {
    const json::Object* o = value.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    Peer p;
    // Keys, names, OS and "Online" must be present. Lists and moments may be absent or null;
    // "Active" and the path texts may be absent but not null. A failure part-way leaves `p` half
    // filled, and it is thrown away below.
    const bool ok =
        required_text(*o, "PublicKey", p.public_key) &&
        required_text(*o, "HostName", p.host_name) && required_text(*o, "DNSName", p.dns_name) &&
        required_text(*o, "OS", p.os) &&
        null_is_empty(*o, "TailscaleIPs", p.mesh_ips,
                      [](const std::string& s) { return scalars::parse_ip(s); }) &&
        null_is_empty(*o, "Tags", p.tags,
                      [](const std::string& s) { return std::optional<std::string>(s); }) &&
        null_is_empty(*o, "PrimaryRoutes", p.primary_routes,
                      [](const std::string& s) { return Network::parse(s); }) &&
        flag(*o, "Online", true, p.online) && flag(*o, "Active", false, p.active) &&
        text_or_empty(*o, "CurAddr", p.cur_addr) && text_or_empty(*o, "Relay", p.relay) &&
        text_or_empty(*o, "PeerRelay", p.peer_relay) && moment(*o, "LastSeen", p.last_seen) &&
        moment(*o, "KeyExpiry", p.key_expiry);
    if (!ok) {
        return std::nullopt;
    }
    return p;
}

// Keeps two cases apart: null gives no map at all, an empty object gives an empty map. Anything
// else that isn't an object is an error.
std::expected<std::optional<std::map<std::string, Peer>>, Error> readable_peers(
    const json::Value& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    const json::Object* o = value.if_object();
    if (o == nullptr) {
        return unreadable();
    }
    std::map<std::string, Peer> out;
    for (const json::Member& m : *o) {
        // A peer that doesn't read is skipped without a trace in the result, so the map can be
        // smaller than the object. Should a key come twice, emplace keeps the first readable one.
        if (auto peer = read_peer(m.value)) {
            out.emplace(m.key, std::move(*peer));
        }
    }
    return out;
}

std::expected<Status, Error> read_status_value(const json::Value& value) {
    const json::Object* o = value.if_object();
    if (o == nullptr) {
        return unreadable();
    }
    const json::Value* self = o->find("Self");
    if (self == nullptr) {
        return unreadable();
    }
    auto own = read_peer(*self);
    if (!own) {
        return unreadable();
    }
    Status status{std::move(*own), std::nullopt};
    // An absent "Peer" leaves `peers` unset, the same as null.
    if (const json::Value* peers = o->find("Peer")) {
        auto read = readable_peers(*peers);
        if (!read) {
            return std::unexpected(read.error());
        }
        status.peers = std::move(*read);
    }
    return status;
}

std::expected<Status, Error> read_status(std::string_view bytes) {
    auto document = json::parse(bytes);
    if (!document) {
        return unreadable();
    }
    return read_status_value(*document);
}

// The emptiness test runs on the cleaned text, so a raw name of which nothing is left also shows
// as "?".
std::string shown(std::string_view raw, std::size_t limit) {
    std::string out = text::clean(raw, limit);
    if (out.empty()) {
        return "?";
    }
    return out;
}

}  // namespace hub::fleet::vpn::peers
