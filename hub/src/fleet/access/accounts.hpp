/*
 * Declares the account commands as coroutines over a pg::Pool, together with the smaller steps
 * they can share: a check of typed credentials, a replacement on the caller's executor, sealing
 * with the vault, and building an audit entry. Failures travel as error::Error inside the expected
 * result.
 */
#pragma once

// The work of the account commands: creating or replacing the single
// operator account, enrolling, proving and switching off its second factor,
// and reading its status. Every write is one transaction, and every change
// of the account's identity or secret deletes all the operator's tokens.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/access/error.hpp"
#include "fleet/access/login.hpp"
#include "fleet/access/password.hpp"
#include "fleet/access/store.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/events.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::access {

namespace asio = boost::asio;
using Instant = std::chrono::system_clock::time_point;
using SecretText = credentials::secret::Secret;

inline constexpr std::string_view username_sentence =
    "Use 1 to 64 letters, digits, dots, dashes or underscores.";
// By this wording the lower limit counts characters and the upper one bytes: 512 two-byte letters
// already fill the 1024 bytes.
inline constexpr std::string_view password_sentence =
    "Use a password of at least 12 characters and at most 1024 bytes.";
// Base32 carries 5 bits a character, so 32 characters decode to 160 bits, or 20 bytes.
inline constexpr std::string_view secret_sentence =
    "The TOTP secret must be the 32 base32 characters that --new printed.";
inline constexpr std::string_view code_sentence =
    "The code does not match the secret now. Nothing was saved.";
inline constexpr std::string_view no_operator_sentence = "No operator has this username.";

std::expected<void, error::Error> check_credentials(std::string_view username,
                                                    std::string_view password);

// The secret and the code travel together because a code can only be proved against the secret it
// was made from.
struct NewOperator {
    std::string username;
    Password password;
    SecretText secret;
    SecretText code;
};

struct NewTotp {
    SecretText secret;  // 32 base32 characters
    // Secret as well, since an enrolment URI carries the TOTP secret in its text.
    SecretText uri;
};

struct ReplacedAccount {
    OperatorId id;
    // Has the type account_audit takes, so that a caller can pass the id and the action straight
    // on.
    events::AuditAction action = events::AuditAction::Create;
};

// Takes an executor and not a pool, so that the write joins its caller's transaction. The password
// arrives already hashed.
asio::awaitable<std::expected<ReplacedAccount, error::Error>> replace_account(
    pg::Executor tx, std::string username, std::string password_hash, Instant now);

// The secret is given as raw bytes, not as the base32 text of NewTotp, so a caller holding the
// text decodes it first.
std::expected<pg::Bytes, error::Error> seal_totp(const credentials::vault::Vault& vault,
                                                 const OperatorId& id,
                                                 std::span<const std::uint8_t> secret);

// Takes no executor: the entry is only built here, and storing it is left to the caller.
events::NewAudit account_audit(const OperatorId& id, events::AuditAction action,
                               boost::json::value change, Instant at);

// Takes neither pool nor vault, so the new secret is not yet any account's.
std::expected<NewTotp, error::Error> new_totp(std::string_view username);

asio::awaitable<std::expected<void, error::Error>> set_operator(pg::Pool pool, Instant now,
                                                                std::string username,
                                                                Password password);
// The coroutine shares ownership of the vault, which therefore outlives every suspension; the
// other arguments are taken by value for the same reason.
asio::awaitable<std::expected<void, error::Error>> create_operator(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault, Instant now,
    NewOperator input);
// Gives the enrolment URI.
asio::awaitable<std::expected<SecretText, error::Error>> enrol_totp(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault, std::string username);
asio::awaitable<std::expected<void, error::Error>> disable_totp(pg::Pool pool, Instant now,
                                                                std::string username);
// An error means the status could not be read; an empty optional means the read worked and there
// was no operator to describe.
asio::awaitable<std::expected<std::optional<store::OperatorStatus>, error::Error>> operator_status(
    pg::Pool pool);

}  // namespace hub::fleet::access
