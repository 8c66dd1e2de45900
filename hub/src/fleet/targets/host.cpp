#include "fleet/targets/host.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace hub::fleet::targets::host {

namespace {

using IpAddr = boost::asio::ip::address;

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
    bool stale_ = true;
    std::vector<IpAddr> held_;
};

}  // namespace

bool holds(const boost::asio::ip::address& a) {
    static Addresses addresses;
    return addresses.holds(a);
}

}  // namespace hub::fleet::targets::host
