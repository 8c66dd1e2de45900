/*
 * Turns a host given as text into endpoints the hub may connect to, or into one error for the
 * whole host. `resolve_checked` awaits `lookup`, which tries an address literal, then the
 * overrides, then the resolver, and puts the addresses found through `AddressPolicy::permits`.
 * Literals and overrides therefore meet the same policy as looked-up names. The coroutines take
 * their arguments by value, so these outlive a suspension.
 */
#include "fleet/targets/targets.hpp"

#include <array>

#include "fleet/targets/names.hpp"
#include "runtime/addresses.hpp"

namespace hub::fleet::targets {

namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// Compares the whole bytes first, then the leading bits of the next one. For /10 that is byte 0
// and, with rest 2, byte 1 under mask 0xC0. A /128 has to return at rest 0, as there is no byte 16
// to read.
bool v6_prefix(const V6& b, const V6& net, int bits) {
    for (int i = 0; i < bits / 8; ++i) {
        if (b[i] != net[i]) {
            return false;
        }
    }
    int rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (b[bits / 8] & mask) == (net[bits / 8] & mask);
}

bool v4_prefix(const V4& b, const V4& net, int bits) {
    std::uint32_t x = std::uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    std::uint32_t n = std::uint32_t(net[0]) << 24 | net[1] << 16 | net[2] << 8 | net[3];
    if (bits == 0) {
        return true;
    }
    // A shift by 32 would be undefined, so /32 takes the full mask. For /20 the shift leaves
    // 0x00000FFF and the mask is 0xFFFFF000. Both sides are masked, so host bits set in the
    // configured network do not matter.
    std::uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return (x & mask) == (n & mask);
}

// Networks of the other family never match here; `permits` asks again with the IPv4 address inside
// an IPv6 one.
bool deny_contains(const DenyNetwork& n, const IpAddr& a) {
    if (n.address.is_v4() != a.is_v4()) {
        return false;
    }
    if (a.is_v4()) {
        return v4_prefix(a.to_v4().to_bytes(), n.address.to_v4().to_bytes(), n.prefix);
    }
    return v6_prefix(a.to_v6().to_bytes(), n.address.to_v6().to_bytes(), n.prefix);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

std::string_view display(TargetError e) {
    switch (e) {
        case TargetError::Unresolved:
            return "the host name does not resolve";
        case TargetError::NotInTime:
            // Stops the build when the limit changes, as the sentence below spells it out.
            static_assert(names::name_limit == std::chrono::seconds(10));
            return "the host name did not resolve in 10 s";
        case TargetError::Refused:
            return "the host resolves to an address the hub may not reach";
    }
    return "the host name does not resolve";
}

std::string_view debug_name(TargetError e) {
    switch (e) {
        case TargetError::Unresolved:
            return "Unresolved";
        case TargetError::NotInTime:
            return "NotInTime";
        case TargetError::Refused:
            return "Refused";
    }
    return "Unresolved";
}

bool AddressPolicy::permits(const IpAddr& a) const {
    std::optional<IpAddr> e_addr;
    if (a.is_v6()) {
        if (const auto e = runtime::addresses::embedded_v4(a.to_v6())) {
            e_addr = IpAddr(*e);
        }
    }
    for (const auto& n : deny_) {
        if (deny_contains(n, a) || (e_addr && deny_contains(n, *e_addr))) {
            return false;
        }
    }
    if (runtime::addresses::special(a)) {
        return false;
    }
    // The host's own addresses reach its services as loopback does (a
    // service on a wildcard address, the hub itself), in any of the forms.
    return !runtime::addresses::held_by_host(a);
}

boost::asio::awaitable<std::expected<std::vector<IpAddr>, TargetError>> lookup(
    std::string host, Overrides overrides) {
    if (host.empty() || host.front() != '[') {
        if (auto literal = scalars::parse_ip(host)) {
            co_return std::vector<IpAddr>{*literal};
        }
    } else {
        if (host.size() > 1 && host.back() == ']') {
            // For `[::1]`, five characters, this takes three from index 1: `::1`. A bracketed IPv4
            // address or name ends as `Unresolved` without reaching the resolver.
            auto inner = scalars::parse_ip(std::string_view(host).substr(1, host.size() - 2));
            if (inner && inner->is_v6()) {
                co_return std::vector<IpAddr>{*inner};
            }
        }
        co_return std::unexpected(TargetError::Unresolved);
    }
    if (auto it = overrides.find(lower_ascii(host)); it != overrides.end()) {
        // A name overridden with no addresses fails here and is not asked of the resolver.
        if (it->second.empty()) {
            co_return std::unexpected(TargetError::Unresolved);
        }
        co_return it->second;
    }
    co_return co_await names::resolve(std::move(host));
}

boost::asio::awaitable<std::expected<std::vector<SocketAddr>, TargetError>> resolve_checked(
    std::string host, std::uint16_t port, AddressPolicy policy) {
    Overrides none;
    co_return co_await resolve_checked(std::move(host), port, std::move(policy), std::move(none));
}

boost::asio::awaitable<std::expected<std::vector<SocketAddr>, TargetError>> resolve_checked(
    std::string host, std::uint16_t port, AddressPolicy policy, Overrides overrides) {
    auto found = co_await lookup(std::move(host), std::move(overrides));
    if (!found) {
        co_return std::unexpected(found.error());
    }
    std::vector<SocketAddr> out;
    out.reserve(found->size());
    for (const auto& a : *found) {
        // One refused address drops the endpoints already gathered, so a caller never gets only a
        // part of the host's addresses.
        if (!policy.permits(a)) {
            co_return std::unexpected(TargetError::Refused);
        }
        out.emplace_back(a, port);
    }
    co_return out;
}

}  // namespace hub::fleet::targets
