#pragma once

// The SSH half of a connection test: read the host key a device presents
// without signing in, so that the operator can compare and accept it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "fleet/credentials/ssh.hpp"
#include "fleet/ssh/ssh.hpp"
#include "fleet/targets/targets.hpp"
#include "fleet/trust/public_key.hpp"

namespace hub::fleet::ssh::probe {

// Connects, completes the key exchange far enough to see the key, and
// disconnects; sends no credential. A server that shows no key the hub can
// read, or none at all, is Lost. The caller bounds it with `limit`. Names in
// `overrides` stand for their addresses (tests).
asio::awaitable<std::expected<trust::public_key::PublicKey, SshError>> read_host_key(
    std::string host, std::uint16_t port, targets::AddressPolicy policy,
    std::chrono::milliseconds limit, targets::Overrides overrides = {});

// What a sign-in probe found: signed in; another readable key than the
// expected one (no credential was sent); or a failure.
struct SignedIn {};
struct OtherKey {
    trust::public_key::PublicKey key;
};
using SignInOutcome = std::variant<SignedIn, OtherKey, SshError>;

// Connects pinned to `expected`, signs in with the secret and ends the
// session with a disconnect, whatever the sign-in gave.
asio::awaitable<SignInOutcome> sign_in(std::string host, std::uint16_t port,
                                       targets::AddressPolicy policy,
                                       std::chrono::milliseconds limit,
                                       trust::public_key::PublicKey expected, std::string user,
                                       const credentials::ssh::SshSecret& secret,
                                       targets::Overrides overrides = {});

}  // namespace hub::fleet::ssh::probe
