#pragma once

// The validated values of a `connect`, handed to the session.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "handshake/rdp.hpp"
#include "secret.hpp"

namespace gateway::handshake {

struct Opening {
    boost::asio::ip::tcp::endpoint address;
    std::optional<Secret> username;
    std::optional<Secret> password;
    std::optional<Rdp> rdp;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool copy = true;
    bool paste = true;
    bool jpeg = false;
};

namespace opening {

enum class SecretError { TooLong };

// Empty gives none; more than 4096 bytes is refused.
std::expected<std::optional<Secret>, SecretError> secret(std::string_view text);

}  // namespace opening

}  // namespace gateway::handshake
