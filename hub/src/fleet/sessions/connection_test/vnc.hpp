#pragma once

// The VNC half of a desktop connection test: a VNC server speaks first, with
// its 12-byte protocol version; the hub reads it, writes nothing and leaves.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "fleet/sessions/connection_test/reach.hpp"

namespace hub::fleet::sessions::connection_test::vnc {

inline constexpr std::size_t kBannerSize = 12;

// The server answered with an RFB protocol version.
struct VncServer {
    friend bool operator==(VncServer, VncServer) = default;
};

// "RFB ", three digits, ".", three digits and a line feed; the numbers are
// not read further.
bool is_banner(std::string_view bytes);

// VncServer, WrongService for anything else (a short or closed read too), or
// the failure of reaching the target. The caller bounds it.
asio::awaitable<std::expected<VncServer, Failure>> read_banner(Target target);

}  // namespace hub::fleet::sessions::connection_test::vnc
