/*
 * Turns the broker's parsed JSON into typed records in two passes: first the JSON type of a key is
 * checked, then the text of addresses, networks and times is parsed. The small helpers fill an
 * out-parameter and return false on failure, which lets the readers chain them with ||. A reader
 * hands back a whole record or nullopt, so a half-filled one stays inside the function that was
 * building it. The Reader specialisations in the header call these functions, and view_of reshapes
 * a nodes reply into the view that is kept.
 */
#include "fleet/vpn/broker/records.hpp"

#include "scalars.hpp"

namespace hub::fleet::vpn::broker {

namespace {

// Absent, null and non-string values all fail and leave out untouched; an empty string passes.
bool string_of(const json::Object& o, std::string_view key, std::string& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->if_string() == nullptr) {
        return false;
    }
    out = *v->if_string();
    return true;
}

// The read callback maps one string to an optional. Items are appended as they are read, so after
// a failure out may hold the items before the bad one; callers must then drop the record. An empty
// array succeeds and adds nothing.
template <class T, class Read>
bool list_of(const json::Object& o, std::string_view key, std::vector<T>& out, Read read) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->if_array() == nullptr) {
        return false;
    }
    for (const json::Value& item : *v->if_array()) {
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

// A required date-time; the value held in UTC.
bool moment(const json::Value* v, Instant& out) {
    if (v == nullptr || v->if_string() == nullptr) {
        return false;
    }
    auto t = scalars::read_date_time(*v->if_string());
    if (!t) {
        return false;
    }
    out = *t;
    return true;
}

// Absent or null: none.
bool optional_moment(const json::Object& o, std::string_view key, std::optional<Instant>& out) {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    Instant t;
    // A value that is present but malformed fails the record instead of passing as "none", so a
    // broken expiry is not mistaken for no expiry.
    if (!moment(v, t)) {
        return false;
    }
    out = t;
    return true;
}

// Cannot fail; the optional is there only to fit the callback shape that list_of expects.
std::optional<std::string> as_text(const std::string& s) {
    return s;
}
std::optional<IpAddr> as_ip(const std::string& s) {
    return scalars::parse_ip(s);
}
std::optional<Network> as_network(const std::string& s) {
    return Network::parse(s);
}

}  // namespace

// Takes the reply by value so that the nodes and site names can be moved out of it.
BrokerView view_of(NodesReply reply) {
    BrokerView view;
    view.nodes = std::move(reply.nodes);
    view.sites.reserve(reply.sites.size());
    for (PolicySite& s : reply.sites) {
        view.sites.emplace_back(std::move(s.name), s.subnet);
    }
    return view;
}

std::optional<BrokerNode> read_node(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    BrokerNode n;
    const json::Value* id = o->find("id");
    if (id == nullptr || id->if_number() == nullptr) {
        return std::nullopt;
    }
    auto number = id->if_number()->to_uint64();
    // A number that gives no uint64 rejects the node, so the default id 0 does not stand in for a
    // bad one.
    if (!number) {
        return std::nullopt;
    }
    n.id = *number;
    const json::Value* online = o->find("online");
    if (online == nullptr || online->if_bool() == nullptr) {
        return std::nullopt;
    }
    n.online = *online->if_bool();
    if (!string_of(*o, "name", n.name) || !string_of(*o, "user", n.user) ||
        !list_of(*o, "tags", n.tags, as_text) || !list_of(*o, "ips", n.ips, as_ip) ||
        !optional_moment(*o, "expiry", n.expiry) ||
        !list_of(*o, "approved", n.approved, as_network) ||
        !list_of(*o, "available", n.available, as_network)) {
        return std::nullopt;
    }
    return n;
}

std::optional<NodesReply> read_nodes_reply(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    const json::Value* nodes = o->find("nodes");
    const json::Value* sites = o->find("sites");
    // Both lists must be there even when empty: {"nodes":[],"sites":[]} is read, {"nodes":[]} is
    // not.
    if (nodes == nullptr || nodes->if_array() == nullptr || sites == nullptr ||
        sites->if_array() == nullptr) {
        return std::nullopt;
    }
    NodesReply reply;
    for (const json::Value& item : *nodes->if_array()) {
        auto node = read_node(item);
        // One unreadable node rejects the whole reply, so a shortened list cannot pass for the
        // full one.
        if (!node) {
            return std::nullopt;
        }
        reply.nodes.push_back(std::move(*node));
    }
    for (const json::Value& item : *sites->if_array()) {
        const json::Object* s = item.if_object();
        if (s == nullptr) {
            return std::nullopt;
        }
        PolicySite site;
        std::string subnet;
        if (!string_of(*s, "name", site.name) || !string_of(*s, "subnet", subnet)) {
            return std::nullopt;
        }
        auto network = Network::parse(subnet);
        if (!network) {
            return std::nullopt;
        }
        site.subnet = *network;
        reply.sites.push_back(std::move(site));
    }
    return reply;
}

std::optional<NewKey> read_new_key(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    const json::Value* key = o->find("key");
    if (key == nullptr || key->if_string() == nullptr) {
        return std::nullopt;
    }
    Instant expires;
    if (!moment(o->find("expiresAt"), expires)) {
        return std::nullopt;
    }
    // The key text also remains in the JSON document, which this reader cannot change; Envelope
    // wipes that one in its destructor.
    return NewKey{credentials::secret::Secret(std::string_view(*key->if_string())), expires};
}

std::optional<Registered> read_registered(const json::Value& v) {
    const json::Object* o = v.if_object();
    if (o == nullptr) {
        return std::nullopt;
    }
    Registered r;
    std::string address;
    if (!string_of(*o, "name", r.name) || !string_of(*o, "address", address) ||
        !optional_moment(*o, "keyExpiry", r.key_expiry)) {
        return std::nullopt;
    }
    auto ip = scalars::parse_ip(address);
    // Keeps the rule that Registered::address is IPv4; a valid IPv6 address is refused too.
    if (!ip || !ip->is_v4()) {
        return std::nullopt;
    }
    r.address = *ip;
    return r;
}

}  // namespace hub::fleet::vpn::broker
