/*
 * Sends one echo request and measures the time until the matching reply. The probe resolves the
 * target, opens a socket, hands its descriptor to asio, builds and sends the packet, then waits in
 * a receive loop under a time limit. The identifier returned by open_socket ties the steps
 * together: it goes into the request and is_reply looks for it. A socket that cannot be set up
 * leaves the check undecided, while a failed lookup, failed send or silence fails it.
 */
#include "fleet/checks/probe/icmp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "fleet/checks/probe/resolve.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::checks::probe::icmp {

namespace asio = boost::asio;
using outcome::Failure;
using outcome::ProbeResult;

namespace {

constexpr std::uint8_t echo_request_v4 = 8;
constexpr std::uint8_t echo_reply_v4 = 0;
constexpr std::uint8_t echo_request_v6 = 128;
constexpr std::uint8_t echo_reply_v6 = 129;
// The request never writes this value: its bytes 6 and 7 stay zero from initialisation. Another
// number here would make is_reply reject the replies unless probe wrote it too.
constexpr std::uint16_t sequence = 0;
constexpr std::size_t payload_size = 32;
// Type, code, then two bytes each for checksum, identifier and sequence.
constexpr std::size_t header_size = 8;
// Backs up the frame's own deadline, which ends the probe first.
constexpr std::chrono::milliseconds wait_margin{500};

// One's complement sum of big-endian 16-bit words. The checksum field must still be zero: words
// 0x0800 and 0x1234 add up to 0x1A34, giving 0xE5CB.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += std::uint32_t(data[i]) << 8 | data[i + 1];
    }
    if (size % 2 == 1) {
        sum += std::uint32_t(data[size - 1]) << 8;
    }
    // One fold can carry again: 0x1FFFF becomes 0x10000, and a second pass makes it 1.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// A datagram ICMP socket bound to identifier 0, which lets the kernel pick
// a free one; gives the socket and the identifier it picked.
std::expected<std::pair<int, std::uint16_t>, outcome::IoKind> open_socket(bool v6) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC,
                            v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    if (fd < 0) {
        return std::unexpected(outcome::io_kind_of_errno(errno));
    }
    sockaddr_storage bound{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&bound);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(outcome::io_kind_of_errno(err));
    }
    // For these sockets the port field holds the echo identifier, in network byte order.
    const std::uint16_t ident = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // The caller now owns fd and has to close it.
    return std::pair{fd, ident};
}

// The message starts at the ICMP type, with no IP header before it. The size test keeps the reads
// of bytes 0 to 7 inside the data.
bool is_reply(const std::uint8_t* data, std::size_t size, bool v6, std::uint16_t ident) {
    if (size < header_size) {
        return false;
    }
    const std::uint16_t id = std::uint16_t(data[4]) << 8 | data[5];
    const std::uint16_t seq = std::uint16_t(data[6]) << 8 | data[7];
    return data[0] == (v6 ? echo_reply_v6 : echo_reply_v4) && data[1] == 0 && id == ident &&
           seq == sequence;
}

// A socket the hub cannot open is the hub's fault, not the device's (most
// often the system's ping_group_range leaves out the hub's group): the check
// stays undecided instead of counting the device as down.
ProbeResult hub_cannot_ping(outcome::IoKind kind) {
    ProbeResult r = ProbeResult::failed(Failure::icmp_socket(kind));
    r.kind = outcome::ResultKind::Undecided;
    return r;
}

}  // namespace

asio::awaitable<ProbeResult> probe(std::string target, config::Icmp config, ProbeEnv env) {
    const bool v6 = config.ipVersion == config::IpVersion::V6;
    auto addresses = co_await resolve::allowed_addresses(
        std::move(target), v6 ? resolve::Family::V6 : resolve::Family::V4, std::move(env));
    if (!addresses) {
        co_return ProbeResult::failed(addresses.error());
    }
    // One address is pinged; the others are not tried if it stays silent.
    const auto address = addresses->front();

    auto opened = open_socket(v6);
    if (!opened) {
        co_return hub_cannot_ping(opened.error());
    }
    const auto [fd, ident] = *opened;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::icmp::socket socket(ex);
    boost::system::error_code ec;
    // On success the asio socket owns fd and closes it when destroyed. On failure fd is still
    // ours, hence the close below.
    socket.assign(v6 ? asio::ip::icmp::v6() : asio::ip::icmp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return hub_cannot_ping(outcome::io_kind(ec));
    }

    std::array<std::uint8_t, header_size + payload_size> request{};
    request[0] = v6 ? echo_request_v6 : echo_request_v4;
    request[4] = static_cast<std::uint8_t>(ident >> 8);
    request[5] = static_cast<std::uint8_t>(ident);
    std::memset(request.data() + header_size, 'Z', payload_size);
    if (!v6) {
        // The kernel fills in the ICMPv6 checksum, which covers the
        // addresses; the IPv4 one is the message's alone.
        const auto sum = checksum(request.data(), request.size());
        request[2] = static_cast<std::uint8_t>(sum >> 8);
        request[3] = static_cast<std::uint8_t>(sum);
    }
    const asio::ip::icmp::endpoint to(address, 0);
    co_await socket.async_send_to(asio::buffer(request), to,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return ProbeResult::failed(Failure::connect(ec));
    }
    // Taken after the send, so the lookup and socket setup do not count as response time.
    const auto sent = std::chrono::steady_clock::now();

    // Captures nothing: parameters are kept in the coroutine frame, while captures would live in
    // the lambda object. The socket is a reference and outlives the wait.
    auto wait = [](asio::ip::icmp::socket& s, asio::ip::address from, bool v6,
                   std::uint16_t ident) -> asio::awaitable<bool> {
        std::array<std::uint8_t, 1500> reply{};
        // Datagrams that do not match are skipped without ending the wait; the limit comes from
        // runtime::timeout outside.
        while (true) {
            asio::ip::icmp::endpoint sender;
            boost::system::error_code rec;
            const std::size_t n = co_await s.async_receive_from(
                asio::buffer(reply), sender, asio::redirect_error(asio::use_awaitable, rec));
            if (rec) {
                co_return false;
            }
            if (sender.address() == from && is_reply(reply.data(), n, v6, ident)) {
                co_return true;
            }
        }
    };
    const auto limit = std::chrono::milliseconds(config.timeoutMs) + wait_margin;
    auto waiting = wait(socket, address, v6, ident);
    auto answered = co_await runtime::timeout(limit, std::move(waiting));
    // Empty when the limit passed, false when receiving failed; both count as no reply.
    if (!answered || !*answered) {
        co_return ProbeResult::failed(outcome::Reason::NoReply);
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    co_return ProbeResult::passed(std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                                  address);
}

}  // namespace hub::fleet::checks::probe::icmp
