// Who holds a loopback port, against real sockets on 127.0.0.1 and ::1:
// this user's, another user's (nobody's) and none.

#include "outgoing/loopback_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "testing/other_user.hpp"

namespace outgoing::loopback {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in Owner's namespace;
// failures then print the name instead of raw bytes.
void PrintTo(Owner owner, std::ostream* out) {
    *out << (owner == Owner::Own ? "Own" : owner == Owner::Other ? "Other" : "None");
}
}  // namespace outgoing::loopback

namespace {

using outgoing::loopback::Owner;

// Owns the descriptor: destroying the object closes the listener, which the `gone` case relies on.
struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Tries the text as IPv4 first and takes anything else as IPv6. The port stays zero, which makes
// bind pick a free one.
sockaddr_storage address_of(const std::string& text, socklen_t& length) {
    sockaddr_storage a{};
    if (auto* in = reinterpret_cast<sockaddr_in*>(&a);
        ::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
        in6->sin6_family = AF_INET6;
        length = sizeof *in6;
    }
    return a;
}

// A listener of this user; an IPv6 one takes IPv6 alone.
std::unique_ptr<Socket> listen_on(const std::string& address) {
    auto s = std::make_unique<Socket>();
    socklen_t length = 0;
    sockaddr_storage a = address_of(address, length);
    s->fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a.ss_family == AF_INET6) {
        const int only = 1;
        ::setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    ::bind(s->fd, reinterpret_cast<sockaddr*>(&a), length);
    ::listen(s->fd, 4);
    ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &length);
    // getsockname has overwritten `a` with the bound address, so this is the port the kernel
    // chose.
    s->port = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return s;
}

in6_addr target(const std::string& text) {
    in6_addr out{};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        out.s6_addr[10] = 0xff;
        out.s6_addr[11] = 0xff;
        std::memcpy(&out.s6_addr[12], &v4, 4);
    } else {
        ::inet_pton(AF_INET6, text.c_str(), &out);
    }
    return out;
}

// `self` listens from this process and `nobody` through OtherUsersListener. `gone` opens a
// listener and closes it again, which yields a port number that was just released.
enum class Who { self, nobody, gone };

TEST(LoopbackOwner, TellsThisUsersListenerFromAnothersAndFromNone) {
    struct Case {
        Who who;
        const char* listens;  // the listener's address
        const char* asked;    // the address asked about, at its port
        Owner owner;
    } cases[] = {
        {Who::self, "127.0.0.1", "127.0.0.1", Owner::Own},
        {Who::self, "0.0.0.0", "127.0.0.1", Owner::Own},
        {Who::self, "::1", "::1", Owner::Own},
        {Who::self, "::", "::1", Owner::Own},
        // Nothing of this user's serves the other family's loopback.
        {Who::self, "::1", "127.0.0.1", Owner::None},
        {Who::self, "127.0.0.1", "::1", Owner::None},
        {Who::nobody, "127.0.0.1", "127.0.0.1", Owner::Other},
        {Who::nobody, "::1", "::1", Owner::Other},
        {Who::gone, "127.0.0.1", "127.0.0.1", Owner::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listens) + " asked at " + c.asked);
        if (c.who == Who::nobody && ::getuid() != 0) {
            continue;  // only root runs a listener as nobody
        }
        // Both holders outlive the check at the end of the pass, since the listener must still be
        // open when owner reads the tables or connects.
        std::unique_ptr<Socket> own;
        std::unique_ptr<pelko::testing::OtherUsersListener> other;
        std::uint16_t port = 0;
        if (c.who == Who::nobody) {
            other = std::make_unique<pelko::testing::OtherUsersListener>(c.listens);
            port = other->port();
        } else {
            own = listen_on(c.listens);
            // Copied out before the reset below destroys the Socket.
            port = own->port;
            if (c.who == Who::gone) {
                own.reset();
            }
        }
        // Port 0 names no listener, so asking owner about it would prove nothing.
        ASSERT_NE(port, 0);
        // `allowed` is left to its default. The Own rows pass only if that default lets owner read
        // the tables; the Other and None rows also exercise the connect probe.
        EXPECT_EQ(outgoing::loopback::owner(target(c.asked), port), c.owner);
    }
}

}  // namespace
