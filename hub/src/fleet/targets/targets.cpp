#include "fleet/targets/targets.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "fleet/targets/host.hpp"
#include "runtime/blocking.hpp"

namespace hub::fleet::targets {

namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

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
    std::uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return (x & mask) == (n & mask);
}

constexpr V6 v6(std::initializer_list<std::uint16_t> groups) {
    V6 out{};
    std::size_t i = 0;
    for (auto g : groups) {
        out[i++] = static_cast<std::uint8_t>(g >> 8);
        out[i++] = static_cast<std::uint8_t>(g);
    }
    return out;
}

// The IPv4 address an IPv6 address carries, if it is of a form that
// carries one.
std::optional<V4> embedded(const V6& b) {
    auto tail = V4{b[12], b[13], b[14], b[15]};
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) {
        zero10 = zero10 && b[i] == 0;
    }
    if (zero10 && b[10] == 0xff && b[11] == 0xff) {
        return tail;  // ::ffff:0:0/96
    }
    if (v6_prefix(b, v6({0x64, 0xff9b, 0, 0, 0, 0, 0, 0}), 96)) {
        return tail;  // 64:ff9b::/96
    }
    if (zero10 && b[10] == 0 && b[11] == 0) {
        bool unspecified_or_loopback =
            b[12] == 0 && b[13] == 0 && b[14] == 0 && (b[15] == 0 || b[15] == 1);
        if (!unspecified_or_loopback) {
            return tail;  // ::/96
        }
        return std::nullopt;
    }
    bool zero8 = true;
    for (int i = 0; i < 8; ++i) {
        zero8 = zero8 && b[i] == 0;
    }
    if (zero8 && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
        return tail;  // ::ffff:0:0:0/96
    }
    if (v6_prefix(b, v6({0x64, 0xff9b, 1, 0, 0, 0, 0, 0}), 48)) {
        return V4{b[6], b[7], b[9], b[10]};  // 64:ff9b:1::/48, byte 8 skipped
    }
    if (b[0] == 0x20 && b[1] == 0x02) {
        return V4{b[2], b[3], b[4], b[5]};  // 2002::/16
    }
    return std::nullopt;
}

bool deny_contains(const DenyNetwork& n, const IpAddr& a) {
    if (n.address.is_v4() != a.is_v4()) {
        return false;
    }
    if (a.is_v4()) {
        return v4_prefix(a.to_v4().to_bytes(), n.address.to_v4().to_bytes(), n.prefix);
    }
    return v6_prefix(a.to_v6().to_bytes(), n.address.to_v6().to_bytes(), n.prefix);
}

bool v4_refused(const V4& e) {
    if (e[0] == 0 || e[0] == 127 || e[0] >= 224) {
        return true;
    }
    if (e[0] == 169 && e[1] == 254) {
        return true;
    }
    if (e[0] == 192 && e[1] == 0 && e[2] == 0) {
        return true;
    }
    if (e[0] == 100 && e[1] == 100 && e[2] == 100) {
        return true;
    }
    return e == V4{168, 63, 129, 16};
}

bool v6_refused(const V6& b) {
    static constexpr V6 loopback = v6({0, 0, 0, 0, 0, 0, 0, 1});
    static constexpr V6 unspecified = v6({0, 0, 0, 0, 0, 0, 0, 0});
    static constexpr V6 metadata = v6({0xfd00, 0xec2, 0, 0, 0, 0, 0, 0x254});
    return b == loopback || b == unspecified || b == metadata ||
           v6_prefix(b, v6({0x2001, 0, 0, 0, 0, 0, 0, 0}), 32) ||
           v6_prefix(b, v6({0xfec0, 0, 0, 0, 0, 0, 0, 0}), 10) ||
           v6_prefix(b, v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), 10) ||
           v6_prefix(b, v6({0xff00, 0, 0, 0, 0, 0, 0, 0}), 8);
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

// The system resolver, run on a blocking worker.
std::expected<std::vector<IpAddr>, TargetError> system_resolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), "0", &hints, &res) != 0 || res == nullptr) {
        return std::unexpected(TargetError::Unresolved);
    }
    std::vector<IpAddr> out;
    for (auto* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            boost::asio::ip::address_v4::bytes_type b{};
            std::memcpy(b.data(), &sa->sin_addr, 4);
            out.emplace_back(boost::asio::ip::address_v4(b));
        } else if (p->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            boost::asio::ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), &sa->sin6_addr, 16);
            out.emplace_back(boost::asio::ip::address_v6(b));
        }
    }
    freeaddrinfo(res);
    if (out.empty()) {
        return std::unexpected(TargetError::Unresolved);
    }
    return out;
}

}  // namespace

std::string_view display(TargetError e) {
    switch (e) {
        case TargetError::Unresolved:
            return "the host name does not resolve";
        case TargetError::Refused:
            return "the host resolves to an address the hub may not reach";
    }
    return "the host name does not resolve";
}

std::string_view debug_name(TargetError e) {
    return e == TargetError::Unresolved ? "Unresolved" : "Refused";
}

bool AddressPolicy::permits(const IpAddr& a) const {
    std::optional<V4> e;
    std::optional<IpAddr> e_addr;
    if (a.is_v4()) {
        e = a.to_v4().to_bytes();
    } else {
        e = embedded(a.to_v6().to_bytes());
        if (e) {
            e_addr = IpAddr(boost::asio::ip::address_v4(*e));
        }
    }
    for (const auto& n : deny_) {
        if (deny_contains(n, a) || (e_addr && deny_contains(n, *e_addr))) {
            return false;
        }
    }
    if (e) {
        if (v4_refused(*e)) {
            return false;
        }
    } else if (v6_refused(a.to_v6().to_bytes())) {
        return false;
    }
    if (a.is_v6() && v6_prefix(a.to_v6().to_bytes(), v6({0x64, 0xff9b, 1, 0, 0, 0, 0, 0}), 48)) {
        return false;
    }
    // The host's own addresses reach its services as loopback does (a
    // service on a wildcard address, the hub itself), in any of the forms.
    if (host::holds(a) || (e_addr && host::holds(*e_addr))) {
        return false;
    }
    return true;
}

boost::asio::awaitable<std::expected<std::vector<IpAddr>, TargetError>> lookup(
    std::string host, Overrides overrides) {
    if (host.empty() || host.front() != '[') {
        if (auto literal = scalars::parse_ip(host)) {
            co_return std::vector<IpAddr>{*literal};
        }
    } else {
        if (host.size() > 1 && host.back() == ']') {
            auto inner = scalars::parse_ip(std::string_view(host).substr(1, host.size() - 2));
            if (inner && inner->is_v6()) {
                co_return std::vector<IpAddr>{*inner};
            }
        }
        co_return std::unexpected(TargetError::Unresolved);
    }
    if (auto it = overrides.find(lower_ascii(host)); it != overrides.end()) {
        if (it->second.empty()) {
            co_return std::unexpected(TargetError::Unresolved);
        }
        co_return it->second;
    }
    // Named first: GCC 12 can copy a closure temporary of a co_await
    // expression bitwise into the coroutine frame.
    auto resolve = [host] { return system_resolve(host); };
    co_return co_await runtime::blocking(std::move(resolve));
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
        if (!policy.permits(a)) {
            co_return std::unexpected(TargetError::Refused);
        }
        out.emplace_back(a, port);
    }
    co_return out;
}

}  // namespace hub::fleet::targets
