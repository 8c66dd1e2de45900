#pragma once

// The credential arguments of the device mutations: the schema shapes of an
// SSH secret and of an RDP or VNC password, their readers, and the checks a
// secret passes before it is sealed. Every text is held as a `Secret` from
// the moment it is read, exactly as the client sent it.

#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/credentials/ssh.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::devices::graphql::credential_input {

using api_errors::FieldError;

// What a secret that passed `checked_secret` is, for the audit entry.
struct CredentialKind {
    enum class Form { Password, PrivateKey };
    Form form = Form::Password;
    // A passphrase was given; says nothing about the key text itself.
    bool encrypted = false;
};

// The `credential` argument of setSshCredential once read.
class SshCredential {
  public:
    explicit SshCredential(credentials::ssh::SshSecret secret) : secret_(std::move(secret)) {}
    // Spelled out: GCC 12 can copy a class with an implicit move constructor
    // bitwise when a temporary of it spans a co_await.
    SshCredential(SshCredential&& o) noexcept : secret_(std::move(o.secret_)) {}
    SshCredential& operator=(SshCredential&& o) noexcept {
        secret_ = std::move(o.secret_);
        return *this;
    }

    // A password, or a private key with an optional passphrase; anything
    // else is the VALIDATION error at `credential`.
    static api_errors::Result<SshCredential> parse(const boost::json::value& value);

    const credentials::ssh::SshSecret& secret() const { return secret_; }
    credentials::ssh::SshSecret into_secret() && { return std::move(secret_); }

  private:
    credentials::ssh::SshSecret secret_;
};

// "Use at most 1024 bytes." or "Enter a value." at `path`; the text is
// never changed.
std::optional<FieldError> text_problem(std::string_view path,
                                       const credentials::secret::Secret& text);

// The key's problem first, then the passphrase's.
std::expected<CredentialKind, std::vector<FieldError>> checked_secret(
    const credentials::ssh::SshSecret& secret);

namespace password {

// The `credential` argument of the RDP and VNC mutations once read.
class PasswordCredential {
  public:
    explicit PasswordCredential(credentials::secret::Secret password)
        : password_(std::move(password)) {}
    PasswordCredential(PasswordCredential&& o) noexcept : password_(std::move(o.password_)) {}
    PasswordCredential& operator=(PasswordCredential&& o) noexcept {
        password_ = std::move(o.password_);
        return *this;
    }

    // An object holding a string `password`; anything else is the
    // VALIDATION error at `credential`.
    static api_errors::Result<PasswordCredential> parse(const boost::json::value& value);

    // The password untrimmed, or its one problem at `credential.password`
    // (the bytes wiped).
    std::expected<credentials::secret::Secret, std::vector<FieldError>> into_checked() &&;

  private:
    credentials::secret::Secret password_;
};

}  // namespace password

// `SshCredentialInput`, `PrivateKeyInput` and `PasswordCredentialInput`.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::devices::graphql::credential_input
