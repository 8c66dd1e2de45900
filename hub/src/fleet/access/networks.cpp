/*
 * Decides whether a client address falls inside a network and which refusals reach the event log.
 * Comparisons go through canonical forms first, so an IPv4 address and its IPv4-mapped IPv6
 * spelling get the same answer. The refusal book is plain state changed without a lock here, and
 * its caller supplies the clock reading.
 */
#include "fleet/access/networks.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hub::fleet::access::networks {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// The first `prefix` bits of the address's bytes, the rest cleared.
template <class Bytes>
Bytes masked(Bytes bytes, int prefix) {
    // Each byte keeps between 0 and 8 leading bits: with prefix 12, byte 0 keeps 8, byte 1 keeps 4
    // (mask 0xF0) and later bytes become 0.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int keep = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
        bytes[i] &= static_cast<unsigned char>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
    }
    return bytes;
}

const Network untrusted_net{address_v4({172, 16, 0, 0}), 12};

}  // namespace

Address canonical(const Address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

Network canonical_net(const Network& network) {
    if (network.address.is_v4()) {
        int prefix = std::clamp(network.prefix, 0, 32);
        return {address_v4(masked(network.address.to_v4().to_bytes(), prefix)), prefix};
    }
    int prefix = std::clamp(network.prefix, 0, 128);
    auto v6 = address_v6(masked(network.address.to_v6().to_bytes(), prefix));
    if (prefix >= 96 && v6.is_v4_mapped()) {
        return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), prefix - 96};
    }
    return {v6, prefix};
}

bool contains(const Network& network, const Address& address) {
    auto net = canonical_net(network);
    auto addr = canonical(address);
    // Masked bytes compare only within one family; an IPv6 network such as ::/0 therefore holds no
    // IPv4 address, mapped ones included.
    if (net.address.is_v4() != addr.is_v4()) {
        return false;
    }
    if (addr.is_v4()) {
        return masked(addr.to_v4().to_bytes(), net.prefix) == net.address.to_v4().to_bytes();
    }
    return masked(addr.to_v6().to_bytes(), net.prefix) == net.address.to_v6().to_bytes();
}

bool untrusted(const Address& address) {
    return contains(untrusted_net, address);
}

bool only_untrusted(const Network& network) {
    auto net = canonical_net(network);
    return net.address.is_v4() && net.prefix >= untrusted_net.prefix &&
           contains(untrusted_net, net.address);
}

bool permits(const std::vector<Network>& networks, const Address& address) {
    return std::any_of(networks.begin(), networks.end(),
                       [&](const Network& n) { return contains(n, address); });
}

bool Loaded::fresh_at(Time now) const {
    return at <= now && now - at < cache_lifetime;
}

bool Refusals::admit(const Address& address, Time now) {
    // Entries dated after `now` go too, or a clock set back would silence their addresses for
    // longer than the window.
    std::erase_if(recent, [&](const auto& entry) {
        return entry.second > now || now - entry.second >= refusal_window;
    });
    // A repeat is neither counted as suppressed nor given a new time, so a steadily refused
    // address is recorded again once 60 seconds have passed.
    if (recent.contains(address)) {
        return false;
    }
    if (recent.size() >= refusals_per_window) {
        ++suppressed;
        if (!since) {
            since = now;
        }
        return false;
    }
    recent.emplace(address, now);
    return true;
}

std::vector<std::string> record_refusal(Refusals& book, const Address& address, Time now,
                                        std::string message) {
    std::vector<std::string> out;
    if (book.admit(address, now)) {
        out.push_back(std::move(message));
    }
    // Checked only when a refusal arrives, after `admit`, so a refusal suppressed by this very
    // call is in the count.
    if (book.since && (now < *book.since || now - *book.since >= refusal_window)) {
        auto n = book.suppressed;
        book.suppressed = 0;
        book.since.reset();
        out.push_back(
            fmt::format("{} more refusals were not recorded: at most {} are recorded a minute.", n,
                        refusals_per_window));
    }
    return out;
}

}  // namespace hub::fleet::access::networks
