// The listener check from the kernel's socket tables and a connect probe.

#include "hub_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace pelko_desktop::hub_listener {
namespace {

constexpr int probe_limit_ms = 300;
constexpr std::string_view listen_state = "0A";

bool hex_word(std::string_view text, std::uint32_t& out) {
    if (text.size() != 8) {
        return false;
    }
    auto [p, ec] = std::from_chars(text.data(), text.data() + 8, out, 16);
    return ec == std::errc() && p == text.data() + 8;
}

bool probe(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool opened = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        opened = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, probe_limit_ms) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            opened = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
    }
    ::close(fd);
    return opened;
}

std::string read_all(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string_view word(Owner owner) {
    switch (owner) {
        case Owner::Own:
            return "own";
        case Owner::Other:
            return "other";
        case Owner::None:
            break;
    }
    return "none";
}

std::optional<std::uint16_t> origin_port(std::string_view origin) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!origin.starts_with(prefix)) {
        return std::nullopt;
    }
    const auto digits = origin.substr(prefix.size());
    if (digits.empty() || digits.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::vector<Listening> listeners_of(std::string_view text, bool ipv6, unsigned uid) {
    std::vector<Listening> out;
    std::istringstream lines{std::string(text)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, owner;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
              owner)) {
            continue;
        }
        if (state != listen_state || owner != std::to_string(uid)) {
            continue;
        }
        const auto colon = local.find(':');
        if (colon == std::string::npos || local.size() - colon - 1 != 4) {
            continue;
        }
        unsigned port = 0;
        auto [p, ec] =
            std::from_chars(local.data() + colon + 1, local.data() + local.size(), port, 16);
        if (ec != std::errc() || p != local.data() + local.size()) {
            continue;
        }
        Listening l{static_cast<std::uint16_t>(port), ipv6, {}};
        const std::string_view address(local.data(), colon);
        // The kernel writes each 32-bit word of the address in host order.
        if (!ipv6) {
            std::uint32_t word = 0;
            if (!hex_word(address, word)) {
                continue;
            }
            l.address.s6_addr[10] = 0xff;
            l.address.s6_addr[11] = 0xff;
            std::memcpy(&l.address.s6_addr[12], &word, 4);
        } else {
            if (address.size() != 32) {
                continue;
            }
            bool ok = true;
            for (int i = 0; i < 4 && ok; ++i) {
                std::uint32_t word = 0;
                ok = hex_word(address.substr(static_cast<std::size_t>(i) * 8, 8), word);
                std::memcpy(&l.address.s6_addr[i * 4], &word, 4);
            }
            if (!ok) {
                continue;
            }
        }
        out.push_back(l);
    }
    return out;
}

bool only_own(const Listening& l, std::uint16_t port) {
    if (l.port != port) {
        return false;
    }
    // IPv4 and IPv4-mapped addresses alike; an IPv6 wildcard is not taken to
    // cover 127.0.0.1.
    if (!IN6_IS_ADDR_V4MAPPED(&l.address)) {
        return false;
    }
    std::uint32_t v4 = 0;
    std::memcpy(&v4, &l.address.s6_addr[12], 4);
    return v4 == htonl(INADDR_ANY) || v4 == htonl(INADDR_LOOPBACK);
}

bool own_allowed(const DeviceLinkStatus& link, std::uint16_t port) {
    if (!link.started_port || *link.started_port != port) {
        return true;
    }
    return link.phase == LinkPhase::Up && link.listening_port == port;
}

Owner owner(std::uint16_t port, bool allowed) {
    const unsigned uid = ::getuid();
    bool own = false;
    if (allowed) {
        for (auto [path, v6] :
             {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
            for (const auto& l : listeners_of(read_all(path), v6, uid)) {
                own = own || only_own(l, port);
            }
        }
    }
    if (own) {
        return Owner::Own;
    }
    return probe(port) ? Owner::Other : Owner::None;
}

}  // namespace pelko_desktop::hub_listener
