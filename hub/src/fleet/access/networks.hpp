#pragma once

// Address arithmetic of the request gate, the cache of permitted networks
// and the book that limits how many refusals are written to the event log.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pg/types.hpp"

namespace hub::fleet::access::networks {

using Time = std::chrono::system_clock::time_point;
using Address = boost::asio::ip::address;
using Network = pg::Cidr;

// The networks cache is fresh this long.
inline constexpr std::chrono::seconds cache_lifetime{30};
// A refused address is recorded at most once in this window...
inline constexpr std::chrono::seconds refusal_window{60};
// ...and at most this many addresses in it.
inline constexpr std::size_t refusals_per_window = 30;

// IPv4-mapped IPv6 addresses are their IPv4 address; others unchanged.
Address canonical(const Address& address);
// Host bits cleared; a network inside ::ffff:0:0/96 becomes its IPv4 network.
Network canonical_net(const Network& network);
// Container and proxy addresses (172.16.0.0/12) are never a client address.
bool untrusted(const Address& address);
// The network lies wholly inside 172.16.0.0/12.
bool only_untrusted(const Network& network);
// Some network of the list contains the address (both taken canonically).
bool permits(const std::vector<Network>& networks, const Address& address);
bool contains(const Network& network, const Address& address);

struct Loaded {
    std::shared_ptr<const std::vector<Network>> networks;
    Time at;

    // Read less than the lifetime ago, and not in the future.
    bool fresh_at(Time now) const;
};

struct Refusals {
    std::unordered_map<Address, Time> recent;
    std::uint64_t suppressed = 0;
    std::optional<Time> since;

    // Whether a refusal of this address is to be recorded now.
    bool admit(const Address& address, Time now);
};

// The event texts a refusal leads to under the book's limits: the message
// when the address is admitted, then the summary of suppressed refusals once
// a minute has passed since the first of them.
std::vector<std::string> record_refusal(Refusals& book, const Address& address, Time now,
                                        std::string message);

}  // namespace hub::fleet::access::networks
