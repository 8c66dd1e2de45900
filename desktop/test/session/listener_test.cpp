// Who holds a loopback port, against real sockets: this user's, another
// user's (a listener run as nobody) and an IPv6-only one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "hub_listener.hpp"

namespace {

using namespace pelko_desktop;
using hub_listener::Owner;

// Asks hub_listener::owner about ports held by real sockets and checks the answer for each kind of
// holder. listen_on returns a Socket whose destructor closes it, so scopes decide whether a port
// is held or free when the question is asked. A listener of another user needs a process of its
// own, which reports its port through a pipe.
struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

Socket listen_on(int family, const char* address) {
    Socket s;
    s.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either family; its port stays zero, so the kernel picks a free one, read
    // back after the bind.
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in->sin_addr);
        len = sizeof *in;
    } else {
        // Keeps IPv4 connections off this socket; it has to be set before the bind.
        const int only = 1;
        ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        len = sizeof *in6;
    }
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(s.fd, 4);
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return s;
}

TEST(HubListener, OwnNoneAndIpv6Only) {
    {
        auto own = listen_on(AF_INET, "127.0.0.1");
        EXPECT_EQ(hub_listener::owner(own.port, true), Owner::Own);
        // With the device link starting on that port the listing is not asked.
        EXPECT_EQ(hub_listener::owner(own.port, false), Owner::Other);
        auto any = listen_on(AF_INET, "0.0.0.0");
        EXPECT_EQ(hub_listener::owner(any.port, true), Owner::Own);
    }
    // This user holds the port, but only for IPv6, so the answer is None and not Own.
    auto v6 = listen_on(AF_INET6, "::1");
    EXPECT_EQ(hub_listener::owner(v6.port, true), Owner::None);
    // A port nothing listens on: the closed one of a socket just released.
    std::uint16_t closed = 0;
    {
        auto gone = listen_on(AF_INET, "127.0.0.1");
        closed = gone.port;
    }
    EXPECT_EQ(hub_listener::owner(closed, true), Owner::None);
}

TEST(HubListener, AnotherUsersListenerIsOther) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to run a listener as nobody";
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ready[1], 3);
        ::execl("/usr/sbin/runuser", "runuser", "-u", "nobody", "--", "python3", "-c",
                "import os, socket\n"
                "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
                "os.write(3, (str(s.getsockname()[1]) + '\\n').encode())\n"
                "while True: s.accept()[0].close()\n",
                nullptr);
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string line;
    char c;
    // Ends at the newline or when the pipe closes. The parent's write end is closed first, so a
    // child that fails gives an empty line instead of an endless wait. The child listens before it
    // writes, so "40123" and a newline means that 40123 is already held.
    while (::read(ready[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(ready[0]);
    ASSERT_FALSE(line.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(line));
    // Asked with true, as for the own listener above, so the different answer comes from who holds
    // the port.
    EXPECT_EQ(hub_listener::owner(port, true), Owner::Other);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace
