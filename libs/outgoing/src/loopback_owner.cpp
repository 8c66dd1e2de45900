// The loopback owner check from the kernel's socket tables and a connect
// probe.

#include "outgoing/loopback_owner.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace outgoing::loopback {
namespace {

// Caps how long a pending connect can hold up owner, which runs probe on the calling thread.
constexpr int probe_limit_ms = 300;
// Text of the state column for a socket in LISTEN, compared as written, without parsing.
constexpr std::string_view listen_state = "0A";

// Takes exactly eight hex digits, which fit in 32 bits, so from_chars cannot overflow. The end
// pointer check refuses text such as "0100007G", where parsing stops early yet reports success.
bool hex_word(std::string_view text, std::uint32_t& out) {
    if (text.size() != 8) {
        return false;
    }
    auto [p, ec] = std::from_chars(text.data(), text.data() + 8, out, 16);
    return ec == std::errc() && p == text.data() + 8;
}

// The result keeps the bytes in network order, so it is compared with htonl values and assigned to
// s_addr unconverted.
std::uint32_t v4_of(const in6_addr& a) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return v4;
}

// 127.0.0.1, as ::ffff:127.0.0.1.
in6_addr loopback_v4() {
    in6_addr a{};
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    const std::uint32_t v4 = htonl(INADDR_LOOPBACK);
    std::memcpy(&a.s6_addr[12], &v4, 4);
    return a;
}

// True only if a TCP connect completes; a refusal, a timeout and a failed socket call all give
// false. The connection is closed at once with nothing sent. A mapped address is dialled as plain
// IPv4.
bool probe(const in6_addr& address, std::uint16_t port) {
    const bool v4 = IN6_IS_ADDR_V4MAPPED(&address);
    const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_storage to{};
    socklen_t length = 0;
    if (v4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = v4_of(address);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = address;
        length = sizeof *in6;
    }
    bool opened = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0) {
        opened = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, probe_limit_ms) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            // A socket also turns writable when its connect fails, so SO_ERROR decides.
            opened = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
    }
    ::close(fd);
    return opened;
}

// A file that cannot be opened gives an empty string, from which listeners_of makes an empty list.
std::string read_all(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Keeps the listening rows whose uid column equals `uid`; a row that does not parse is dropped and
// the rest still count. `ipv6` says which table the text is from. IPv4 addresses are stored
// mapped, so that serves compares a single form.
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
        // Four hex digits cannot exceed FFFF, so the cast to 16 bits loses nothing: "1F90" gives
        // 8080.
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

bool serves(const Listening& l, const in6_addr& address, std::uint16_t port) {
    if (l.port != port) {
        return false;
    }
    // IPv4 and IPv4-mapped listeners alike serve an IPv4 address; whether an
    // IPv6 wildcard takes IPv4 too cannot be read from the table.
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        if (!IN6_IS_ADDR_V4MAPPED(&l.address)) {
            return false;
        }
        const std::uint32_t v4 = v4_of(l.address);
        return v4 == htonl(INADDR_ANY) || v4 == v4_of(address);
    }
    if (IN6_IS_ADDR_V4MAPPED(&l.address)) {
        return false;
    }
    return IN6_IS_ADDR_UNSPECIFIED(&l.address) || IN6_ARE_ADDR_EQUAL(&l.address, &address);
}

bool only_own(const Listening& l, std::uint16_t port) {
    return serves(l, loopback_v4(), port);
}

// Own comes from the tables alone, and then no connection is made. Otherwise the probe tells Other
// from None, so with `allowed` false a listener of this user is reported as Other.
Owner owner(const in6_addr& address, std::uint16_t port, bool allowed) {
    const unsigned uid = ::getuid();
    bool own = false;
    if (allowed) {
        for (auto [path, v6] :
             {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
            for (const auto& l : listeners_of(read_all(path), v6, uid)) {
                own = own || serves(l, address, port);
            }
        }
    }
    if (own) {
        return Owner::Own;
    }
    return probe(address, port) ? Owner::Other : Owner::None;
}

Owner owner(std::uint16_t port, bool allowed) {
    return owner(loopback_v4(), port, allowed);
}

}  // namespace outgoing::loopback
