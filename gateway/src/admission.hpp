#pragma once

// Who may use the gateway: the hub proves itself with the 32 bytes of the
// secret file it shares with the gateway, sent before anything else; a
// session process started as root serves as `nobody`; and a device is never
// at an address the hub's own policy refuses.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "secret.hpp"

namespace gateway::admission {

inline constexpr std::size_t secret_size = 32;

// The secret file's 32 bytes. The file must be a regular file of exactly
// that size that neither its group nor others may read or write (mode 0600).
std::expected<WipedBytes, std::string> read_secret_file(const std::string& path);

// Compares in time that does not depend on where the bytes differ.
bool same_secret(std::span<const unsigned char> a, std::span<const unsigned char> b);

// Run as root: drops to the user `nobody` (its own group, no supplementary
// groups), for good. Otherwise does nothing.
std::expected<void, std::string> leave_root();

// True when a device may be at `a`: none of the special classes and none of
// this host's own addresses; with `loopback_devices` a loopback address is
// taken as well (the gateway's own tests run their desktops there).
bool device_permitted(const boost::asio::ip::address& a, bool loopback_devices);

}  // namespace gateway::admission
