#pragma once

// The status reply of the hub's own mesh node, as far as the hub reads it:
// its own entry and its peers, with the rules for absent, null, zero and
// unreadable values; and `shown`, how every text from the mesh is shown.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "fleet/vpn/error.hpp"
#include "fleet/vpn/network.hpp"
#include "json/value.hpp"

namespace hub::fleet::vpn::peers {

using clock::Instant;

struct Peer {
    std::string public_key;
    std::string host_name;
    std::string dns_name;
    std::string os;
    std::vector<IpAddr> mesh_ips;
    std::vector<std::string> tags;
    std::vector<Network> primary_routes;  // host bits as written
    bool online = false;
    bool active = false;
    std::string cur_addr;
    std::string relay;
    std::string peer_relay;
    std::optional<Instant> last_seen;
    std::optional<Instant> key_expiry;
};

struct Status {
    Peer self_node;
    // None when "Peer" is null or absent: no peers.
    std::optional<std::map<std::string, Peer>> peers;
};

// The whole reply: one JSON object; `Unreadable` when it is not a status.
std::expected<Status, Error> read_status(std::string_view bytes);
std::expected<Status, Error> read_status_value(const json::Value& value);
// One peer record; none when it breaks a rule.
std::optional<Peer> read_peer(const json::Value& value);

// "Peer": null gives no map, an object its readable entries; anything else
// makes the whole reply unreadable.
std::expected<std::optional<std::map<std::string, Peer>>, Error> readable_peers(
    const json::Value& value);
// null, or a time in year 1 or earlier, gives none; a text that is no RFC
// 3339 date-time with an offset gives an error.
std::expected<std::optional<Instant>, Error> zero_is_none(const json::Value& value);

// The text as the hub shows it: hidden characters dropped, at most `limit`
// characters, "?" when nothing is left.
std::string shown(std::string_view text, std::size_t limit);

}  // namespace hub::fleet::vpn::peers
