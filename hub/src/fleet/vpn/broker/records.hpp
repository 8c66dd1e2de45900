#pragma once

// What the VPN broker's successful replies carry: its nodes and policy
// sites, a new pre-auth key, a registration; and the view of the nodes and
// sites that the reader keeps. Unknown keys inside a record are ignored; a
// listed key of the wrong type or form makes the record unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/vpn/network.hpp"
#include "json/value.hpp"

namespace hub::fleet::vpn::broker {

using clock::Instant;

struct BrokerNode {
    std::uint64_t id = 0;
    std::string name;
    std::string user;
    std::vector<std::string> tags;
    std::vector<IpAddr> ips;
    bool online = false;
    std::optional<Instant> expiry;
    std::vector<Network> approved;
    std::vector<Network> available;
};

struct PolicySite {
    std::string name;
    Network subnet;
};

struct NodesReply {
    std::vector<BrokerNode> nodes;
    std::vector<PolicySite> sites;
};

// The nodes as listed and the policy sites as (name, subnet), in the
// broker's order.
struct BrokerView {
    std::vector<BrokerNode> nodes;
    std::vector<std::pair<std::string, Network>> sites;
};

BrokerView view_of(NodesReply reply);

// A one-use pre-auth key; the key is wiped when it goes.
struct NewKey {
    credentials::secret::Secret key;
    Instant expires_at;
};

struct Registered {
    std::string name;
    IpAddr address;  // IPv4
    std::optional<Instant> key_expiry;
};

// The value of "approve-route": only its presence counts.
struct Approved {};

std::optional<BrokerNode> read_node(const json::Value& v);
std::optional<NodesReply> read_nodes_reply(const json::Value& v);
std::optional<NewKey> read_new_key(const json::Value& v);
std::optional<Registered> read_registered(const json::Value& v);

// How a value type is read from the reply's `value`.
template <class T>
struct Reader;
template <>
struct Reader<BrokerView> {
    static std::optional<BrokerView> read(const json::Value& v) {
        auto r = read_nodes_reply(v);
        if (!r) {
            return std::nullopt;
        }
        return view_of(std::move(*r));
    }
};
template <>
struct Reader<NewKey> {
    static std::optional<NewKey> read(const json::Value& v) { return read_new_key(v); }
};
template <>
struct Reader<Registered> {
    static std::optional<Registered> read(const json::Value& v) { return read_registered(v); }
};
template <>
struct Reader<Approved> {
    static std::optional<Approved> read(const json::Value&) { return Approved{}; }
};

}  // namespace hub::fleet::vpn::broker
