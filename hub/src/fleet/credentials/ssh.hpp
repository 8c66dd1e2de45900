#pragma once

// The SSH secret set of a device: a password, or a private key with an
// optional passphrase.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fleet/credentials/error.hpp"
#include "fleet/credentials/secret.hpp"

namespace hub::fleet::credentials::ssh {

enum class SshKind { Password, PrivateKey, Passphrase };

// "ssh_password", "ssh_private_key", "ssh_passphrase"
std::string_view kind_text(SshKind k);
std::optional<SshKind> kind_from_text(std::string_view text);

struct Password {
    secret::Secret password;
};

struct Key {
    secret::Secret private_key;
    std::optional<secret::Secret> passphrase;
};

using SshParts = std::vector<std::pair<SshKind, secret::Secret>>;

class SshSecret {
  public:
    explicit SshSecret(Password p) : value_(std::move(p)) {}
    explicit SshSecret(Key k) : value_(std::move(k)) {}
    // Spelled out: GCC 12 can copy a class with an implicit move constructor
    // bitwise when a temporary of it spans a co_await.
    SshSecret(SshSecret&& o) noexcept : value_(std::move(o.value_)) {}
    SshSecret& operator=(SshSecret&& o) noexcept {
        value_ = std::move(o.value_);
        return *this;
    }

    // Opened rows in any order; a kind twice or a combination that is
    // neither form gives Malformed (and every secret is wiped).
    static std::expected<SshSecret, Error> from_parts(SshParts parts);
    // Password; or private key, then passphrase when there is one.
    static SshParts into_parts(SshSecret s);

    const std::variant<Password, Key>& value() const { return value_; }

  private:
    std::variant<Password, Key> value_;
};

}  // namespace hub::fleet::credentials::ssh
