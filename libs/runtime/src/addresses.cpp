// The special address classes and the addresses this host holds.

#include "runtime/addresses.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace runtime::addresses {

namespace {

using IpAddr = boost::asio::ip::address;

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// Compares the whole bytes first, then the leftover high bits. `bits` must lie in 0 to 128; at 128
// nothing is left over, and the early return keeps the index below 16.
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
    // For a /10 the remainder is 2, so 0xFF << 6 is cut to 0xC0 and only the top two bits count:
    // against fe80, second bytes 0x80 to 0xBF match.
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (b[bits / 8] & mask) == (net[bits / 8] & mask);
}

// Splits each group high byte first, the order to_bytes() gives, so 0xff9b becomes ff, 9b. At most
// eight groups fit; groups left out stay zero.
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

// Asked only about addresses that embed no IPv4 address. Unique local addresses (fc00::/7) pass
// except the single one listed; the two /10 tests together cover fe80 to feff.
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

// The addresses as last read, and a netlink socket that hears of every
// address added or removed since. Without the socket the list is read at
// every question.
class Addresses {
  public:
    Addresses() {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) {
            return;
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        // watch_ is set only after the bind succeeds, so a failure leaves it at -1 and changed()
        // then reports a change at every question.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return;
        }
        watch_ = fd;
    }
    ~Addresses() {
        if (watch_ >= 0) {
            ::close(watch_);
        }
    }
    Addresses(const Addresses&) = delete;
    Addresses& operator=(const Addresses&) = delete;

    // One mutex covers the drain, the re-read and the search, so concurrent questions never see a
    // half-filled list.
    bool holds(const IpAddr& a) {
        std::lock_guard lock(mu_);
        // The news first, then the list: a change after the drain is in
        // the list read now or read again at the next question.
        if (changed() || stale_) {
            read();
        }
        return std::find(held_.begin(), held_.end(), a) != held_.end();
    }

  private:
    // Empties the socket and tells whether anything came. Messages are not parsed, so one cut to
    // the buffer's size loses nothing needed: its arrival alone calls for a re-read. An empty
    // queue (EAGAIN) ends the loop; an interrupted call repeats it.
    bool changed() {
        if (watch_ < 0) {
            return true;
        }
        bool any = false;
        std::array<char, 8192> buffer;
        for (;;) {
            const auto n = ::recv(watch_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                any = true;
            } else if (n < 0 && errno == ENOBUFS) {
                // Messages were lost: something changed.
                any = true;
            } else if (!(n < 0 && errno == EINTR)) {
                return any;
            }
        }
    }

    void read() {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            // The last list stays; the next question tries again.
            stale_ = true;
            return;
        }
        held_.clear();
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            // getifaddrs lists an interface without an address with a null ifa_addr.
            if (i->ifa_addr == nullptr) {
                continue;
            }
            if (i->ifa_addr->sa_family == AF_INET) {
                boost::asio::ip::address_v4::bytes_type b{};
                std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                            b.size());
                held_.emplace_back(boost::asio::ip::address_v4(b));
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                // Without the scope: only link-local addresses have one,
                // and the policy refuses those before it asks.
                boost::asio::ip::address_v6::bytes_type b{};
                std::memcpy(b.data(),
                            &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                            b.size());
                held_.emplace_back(boost::asio::ip::address_v6(b));
            }
        }
        ::freeifaddrs(list);
        stale_ = false;
    }

    std::mutex mu_;
    int watch_ = -1;
    // True at first, so the first question reads the list even when the socket has no news.
    bool stale_ = true;
    std::vector<IpAddr> held_;
};

}  // namespace

std::optional<boost::asio::ip::address_v4> embedded_v4(const boost::asio::ip::address_v6& a) {
    const auto e = embedded(a.to_bytes());
    if (!e) {
        return std::nullopt;
    }
    return boost::asio::ip::address_v4(*e);
}

bool special(const IpAddr& a) {
    if (a.is_v4()) {
        return v4_refused(a.to_v4().to_bytes());
    }
    const auto b = a.to_v6().to_bytes();
    if (const auto e = embedded(b)) {
        // 64:ff9b:1::/48 is refused whatever IPv4 address it carries.
        return v4_refused(*e) || v6_prefix(b, v6({0x64, 0xff9b, 1, 0, 0, 0, 0, 0}), 48);
    }
    return v6_refused(b);
}

bool held_by_host(const IpAddr& a) {
    // Built at the first question, then shared by all callers.
    static Addresses addresses;
    if (addresses.holds(a)) {
        return true;
    }
    if (a.is_v6()) {
        if (const auto e = embedded_v4(a.to_v6())) {
            return addresses.holds(IpAddr(*e));
        }
    }
    return false;
}

}  // namespace runtime::addresses
