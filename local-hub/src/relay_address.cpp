// A named relay's place: this computer's interfaces and a connection test.

#include "relay_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "records.hpp"

namespace pelko::local_hub {

namespace {

// Takes a relay text apart and answers questions about it: whether the address belongs to this
// machine, how it reads with a port, whether something accepts connections there, and whether this
// user could bind it. The text is cut by split; the two socket tests go on through socket_address,
// which needs a literal host or localhost and an explicit port. The supervisor asks
// on_this_computer first, then with_port, then answers, and serves the relay itself only when
// nothing answered. No state is kept, so an answer holds only for the moment it was taken.
struct Split {
    std::string host;
    std::string port;  // empty: none given
    bool bracketed = false;
};

Split split(std::string_view relay) {
    Split s;
    if (relay.starts_with('[')) {
        const auto end = relay.find(']');
        s.bracketed = true;
        // For "[::1]:8443" the closing bracket is at 5 - 1 = 4, so three characters from index 1
        // give "::1". Without a closing bracket the whole rest is the host and no port is read.
        s.host = std::string(relay.substr(1, end == std::string_view::npos ? relay.npos : end - 1));
        if (end != std::string_view::npos && end + 1 < relay.size() && relay[end + 1] == ':') {
            s.port = std::string(relay.substr(end + 2));
        }
        return s;
    }
    const auto colon = relay.find(':');
    // With more colons it is an IPv6 address without a port.
    if (colon != std::string_view::npos && colon == relay.rfind(':')) {
        s.host = std::string(relay.substr(0, colon));
        s.port = std::string(relay.substr(colon + 1));
    } else {
        s.host = std::string(relay);
        // Set although the text had no brackets: "fe80::1" must become "[fe80::1]:443" in
        // with_port, or its last group would read as a port.
        s.bracketed = colon != std::string_view::npos;
    }
    return s;
}

// A literal address as a socket address with the port, or nothing.
std::optional<sockaddr_storage> literal(const std::string& host, int port, socklen_t& size) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        // The length of the family's own structure, not of the storage, goes to connect and bind.
        // It is set only on success, so callers check the address first.
        size = sizeof *v4;
        return storage;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *v6;
        return storage;
    }
    return std::nullopt;
}

// host:port with a literal host (or localhost) and a port from 1 to 65535
// as a socket address, or nothing.
std::optional<sockaddr_storage> socket_address(std::string_view host_port, socklen_t& size) {
    const Split s = split(host_port);
    int port = 0;
    // Parsing stops at the first character that is no digit, so "443x" is caught by comparing the
    // end, and a number too large for an int by the error.
    const auto [end, error] = std::from_chars(s.port.data(), s.port.data() + s.port.size(), port);
    if (s.port.empty() || error != std::errc() || end != s.port.data() + s.port.size() ||
        port < 1 || port > 65535) {
        return std::nullopt;
    }
    std::string host = s.host;
    // inet_pton resolves no names, so localhost is turned into its IPv4 address here; other names
    // yield nothing.
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    return literal(host, port, size);
}

}  // namespace

bool on_this_computer(std::string_view relay) {
    if (loopback_relay(relay)) {
        return true;
    }
    const std::string host = split(relay).host;
    in_addr v4{};
    in6_addr v6{};
    const bool is_v4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
    const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    if (!is_v4 && !is_v6) {
        return false;
    }
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
        // An interface can be listed without an address.
        if (i->ifa_addr == nullptr) {
            continue;
        }
        if (is_v4 && i->ifa_addr->sa_family == AF_INET) {
            found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        } else if (is_v6 && i->ifa_addr->sa_family == AF_INET6) {
            const auto& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            // Only the 16 address bytes are compared, not the scope, so a link-local address
            // matches on whichever interface holds it.
            found = std::memcmp(&a, &v6, sizeof v6) == 0;
        }
    }
    ::freeifaddrs(all);
    return found;
}

std::string with_port(std::string_view relay) {
    const Split s = split(relay);
    // "host:8443" comes back unchanged, while "host:" counts as having no port and becomes
    // "host:443".
    if (!s.port.empty()) {
        return std::string(relay);
    }
    const std::string host = s.bracketed ? "[" + s.host + "]" : s.host;
    return host + ":" + std::to_string(relay_default_port);
}

std::string host_of(std::string_view relay) {
    const Split s = split(relay);
    return s.bracketed ? "[" + s.host + "]" : s.host;
}

bool answers(std::string_view host_port, std::chrono::milliseconds limit) {
    socklen_t size = 0;
    auto address = socket_address(host_port, size);
    if (!address) {
        return false;
    }
    const int fd = ::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), size) == 0;
    if (!up && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A socket turns writable when its connection is refused as well as when it is made, so
        // SO_ERROR decides. A poll that times out returns 0 and counts as no answer.
        up = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return up;
}

}  // namespace pelko::local_hub

namespace pelko::local_hub {

std::optional<std::string> listen_failure(std::string_view host_port) {
    socklen_t size = 0;
    auto address = socket_address(host_port, size);
    if (!address) {
        return std::nullopt;
    }
    const int fd = ::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string(std::strerror(errno));
    }
    // As the relay binds: a port in TIME_WAIT is no obstacle to it.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    std::optional<std::string> failure;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), size) != 0) {
        // The error text is taken before close, which may change errno.
        failure = std::strerror(errno);
    }
    ::close(fd);
    return failure;
}

}  // namespace pelko::local_hub
