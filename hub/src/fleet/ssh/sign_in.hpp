#pragma once

// Signing in to a device over an SSH connection whose host key was already
// pinned, with the one secret the hub holds for it: a password (answering
// keyboard-interactive prompts with it where the server insists), or a
// private key. Exactly one method family is tried; never "none", never an
// agent.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "fleet/credentials/ssh.hpp"
#include "fleet/ssh/connection.hpp"
#include "fleet/ssh/ssh.hpp"

namespace hub::fleet::ssh::sign_in {

// Rounds of keyboard-interactive prompts answered, and prompts per round.
inline constexpr int kMaxRounds = 4;
inline constexpr int kMaxPrompts = 4;

using Signed = std::expected<void, SshError>;

// Signed in, or CredentialRefused, UnreadableKey or Lost.
asio::awaitable<Signed> authenticate(Connection& connection, std::string user,
                                     const credentials::ssh::SshSecret& secret);

// The password method, then keyboard-interactive when the server refused
// the password and lists only the latter to go on.
asio::awaitable<Signed> sign_in_with_password(Connection& connection, std::string user,
                                              std::string_view password);

// Keyboard-interactive with every prompt answered by the password.
asio::awaitable<Signed> answer_prompts(Connection& connection, std::string user,
                                       std::string_view password);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace hub::fleet::ssh::sign_in
