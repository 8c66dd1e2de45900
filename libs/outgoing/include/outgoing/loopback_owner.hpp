#pragma once

// Who holds a loopback port: a process of this user, somebody else, or
// nobody. Any user of the computer can listen on its loopback addresses, so
// what a client hands a loopback listener (a token, a check's secrets) goes
// only to one of its own user.

#include <netinet/in.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace outgoing::loopback {

enum class Owner { Own, Other, None };

struct Listening {
    std::uint16_t port;
    bool ipv6;
    in6_addr address;  // an IPv4 address as ::ffff:a.b.c.d
};

// The listening TCP sockets of `uid` in the text of /proc/net/tcp or tcp6.
std::vector<Listening> listeners_of(std::string_view proc_text, bool ipv6, unsigned uid);

// Whether one listener serves `address` at `port`: an IPv4 address (written
// ::ffff:a.b.c.d) is served by a listener on it or on 0.0.0.0, an IPv6 one by
// a listener on it or on ::. An IPv6 wildcard is not taken to cover IPv4.
bool serves(const Listening& listening, const in6_addr& address, std::uint16_t port);

// Whether one listener serves 127.0.0.1 at `port`.
bool only_own(const Listening& listening, std::uint16_t port);

// Blocks: reads this user's listeners from the kernel's socket tables and
// probes `address` at `port` (a connect of at most 300 ms). When
// `own_allowed` is false the answer is never Own.
Owner owner(const in6_addr& address, std::uint16_t port, bool own_allowed = true);

// The same for 127.0.0.1.
Owner owner(std::uint16_t port, bool own_allowed = true);

}  // namespace outgoing::loopback
