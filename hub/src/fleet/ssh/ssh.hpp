#pragma once

// The hub's way to a device's SSH server: the host resolved under the
// address policy and a plain TCP connection to the first address that
// answers, and the failures every SSH step of the hub shares.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fleet/targets/targets.hpp"

namespace hub::fleet::ssh {

namespace asio = boost::asio;

enum class SshError {
    Unresolved,         // the host name does not resolve, or to no address
    UnresolvedInTime,   // the host name's look-up ran out of its time
    RefusedTarget,      // the host resolves to an address the policy refuses
    Unreachable,        // no resolved address accepted a TCP connection
    Timeout,            // the caller's time limit ran out
    Lost,               // no key exchange, or the connection failed later
    UnreadableKey,      // the stored private key or its passphrase cannot be read
    CredentialRefused,  // the server refused the stored credential
};

using Socket = asio::ip::tcp::socket;

// Resolves `host` with the policy and tries its addresses in order, each for
// at most `per_address` when given; the first that connects is the result.
// Names in `overrides` stand for their addresses (tests).
asio::awaitable<std::expected<Socket, SshError>> connect(
    std::string host, std::uint16_t port, targets::AddressPolicy policy,
    std::optional<std::chrono::milliseconds> per_address = std::nullopt,
    targets::Overrides overrides = {});

// `connect` again after `pause` while the host does not resolve or no
// address answers (a device waking up); any other outcome at once. Only the
// caller's limit bounds it.
asio::awaitable<std::expected<Socket, SshError>> connect_waking(std::string host,
                                                                std::uint16_t port,
                                                                targets::AddressPolicy policy,
                                                                std::chrono::milliseconds pause,
                                                                targets::Overrides overrides = {});

}  // namespace hub::fleet::ssh
