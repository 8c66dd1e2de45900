/*
 * Decides whether an address may be listened on and opens the listening socket there. Addresses
 * are first brought to one form, so an IPv4-mapped IPv6 address meets the IPv4 rules in the check
 * and in the per-address count. The check does no I/O and bind does not repeat it, so a caller has
 * to run check_bind first.
 */
#include "fleet/access/listen/bind.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdint>

namespace hub::fleet::access::listen::bind {

namespace {

struct V4Net {
    std::uint32_t base;
    int bits;
};

bool in(std::uint32_t a, V4Net n) {
    const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
    return (a & mask) == (n.base & mask);
}

constexpr std::array<V4Net, 4> private_v4{{
    {0x0A000000, 8},   // 10/8
    {0xAC100000, 12},  // 172.16/12
    {0xC0A80000, 16},  // 192.168/16
    {0x64400000, 10},  // 100.64/10, the VPN's shared space
}};

}  // namespace

asio::ip::address canonical(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

asio::ip::address counted(const asio::ip::address& given) {
    // Without this, all mapped IPv4 clients would fall into the same ::/64 and share one count.
    const auto address = canonical(given);
    if (address.is_v4()) {
        return address;
    }
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

// The order picks the error: loopback passes with or without TLS, and a public address without TLS
// is reported as Public, not as PlainNotLoopback.
std::expected<void, Error> check_bind(const asio::ip::address& given, bool tls) {
    const auto address = canonical(given);
    bool loopback = false;
    bool unspecified = false;
    bool private_net = false;
    if (address.is_v4()) {
        const auto a = address.to_v4().to_uint();
        loopback = (a >> 24) == 127;
        unspecified = a == 0;
        for (const auto& n : private_v4) {
            private_net = private_net || in(a, n);
        }
    } else {
        const auto v6 = address.to_v6();
        loopback = v6.is_loopback();
        unspecified = v6.is_unspecified();
        // The mask drops the lowest bit of the first byte, so fc and fd both match; link-local
        // fe80:: does not and ends as Public.
        private_net = (v6.to_bytes()[0] & 0xFE) == 0xFC;  // fc00::/7
    }
    if (loopback) {
        return {};
    }
    if (unspecified) {
        return std::unexpected(Error{.kind = Error::Kind::Unspecified, .address = address});
    }
    if (!private_net) {
        return std::unexpected(Error{.kind = Error::Kind::Public, .address = address});
    }
    if (!tls) {
        return std::unexpected(Error{.kind = Error::Kind::PlainNotLoopback, .address = address});
    }
    return {};
}

std::expected<asio::ip::tcp::acceptor, Error> bind(const asio::any_io_executor& executor,
                                                   const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    // Captures ec by reference, so it reports the step that failed last.
    auto fail = [&]() {
        return std::unexpected(
            Error{.kind = Error::Kind::Listen, .endpoint = endpoint, .io = io_kind(ec)});
    };
    if (acceptor.open(endpoint.protocol(), ec); ec) {
        return fail();
    }
    // A restarted hub must not wait out the previous run's TIME_WAIT sockets.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
        return fail();
    }
    // Has to be set before bind; it keeps an IPv6 listener from also taking IPv4 clients as mapped
    // addresses.
    if (endpoint.address().is_v6()) {
        if (acceptor.set_option(asio::ip::v6_only(true), ec); ec) {
            return fail();
        }
    }
    if (acceptor.bind(endpoint, ec); ec) {
        return fail();
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return fail();
    }
    return acceptor;
}

}  // namespace hub::fleet::access::listen::bind
