/*
 * Sets up and changes the operator's account: name, password and TOTP secret. The functions that
 * write check their input or find the account, make their changes on one transaction and return
 * early, without a commit, on any failure. After the commit they hand the transaction to
 * identity::tokens_ended and only then report how the commit went. replace_account and seal_totp
 * are the shared steps, and replace_account leaves the commit to its caller.
 */
#include "fleet/access/accounts.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "fleet/access/identity.hpp"
#include "fleet/access/store/tokens.hpp"
#include "fleet/access/totp.hpp"

namespace hub::fleet::access {

namespace {

// Goes beyond the names themselves: an address that tried one of them loses all its attempts,
// including those made under other names.
constexpr std::string_view clear_attempts_sql =
    "delete from access.login_attempts where username = any($1) or client_addr in (select "
    "client_addr from access.login_attempts where username = any($1))";

// Counted in characters, while the upper limit in check_credentials is counted in bytes.
constexpr std::size_t min_password_characters = 12;

// Unicode scalar values of text already known to be UTF-8.
std::size_t scalar_count(std::string_view text) {
    // Counts every byte except the continuation bytes, which have the form 10xxxxxx. The letter é
    // is the two bytes C3 A9, and only C3 is counted.
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xc0) != 0x80) {
            ++count;
        }
    }
    return count;
}

error::Error database(const pg::Error& e) {
    return error::Error::from_database(e);
}

// A cancelled database call is mapped like any other database error of this code; the remaining
// failures become internal errors that carry the description of the audit error.
error::Error audit_failed(const events::Error& e) {
    if (pg::is_cancelled(e.database)) {
        return error::Error::from_database(e.database);
    }
    return error::Error::internal(error::Kind::Database, events::describe(e));
}

}  // namespace

// The username is checked first, so when both are wrong only the username is reported. Twelve
// two-byte letters count as 12 towards the minimum and as 24 towards the maximum.
std::expected<void, error::Error> check_credentials(std::string_view username,
                                                    std::string_view password) {
    if (!login::possible_username(username)) {
        return std::unexpected(error::Error::validation("username", username_sentence));
    }
    if (password.size() > password::max_password_bytes ||
        scalar_count(password) < min_password_characters) {
        return std::unexpected(error::Error::validation("password", password_sentence));
    }
    return {};
}

// Runs on the caller's transaction and expects a password that is already hashed. Besides
// replacing the account it deletes the operator's tokens and clears login attempts, so these
// changes take effect together or not at all.
asio::awaitable<std::expected<ReplacedAccount, error::Error>> replace_account(
    pg::Executor tx, std::string username, std::string password_hash, Instant now) {
    auto replaced = co_await store::replace_operator(tx, username, std::move(password_hash), now);
    if (!replaced) {
        co_return std::unexpected(database(replaced.error()));
    }
    auto gone = co_await store::tokens::delete_operator_tokens(tx, replaced->id);
    if (!gone) {
        co_return std::unexpected(database(gone.error()));
    }
    // Attempts are cleared under the new name and the former one. If the name did not change it is
    // listed twice, which makes no difference to the any() test.
    std::vector<std::string> names{username};
    if (replaced->previous_username) {
        names.push_back(*replaced->previous_username);
    }
    auto cleared = co_await tx.execute(clear_attempts_sql, names);
    if (!cleared) {
        co_return std::unexpected(database(cleared.error()));
    }
    // A former username means that an account was there before, so the audit action is an update;
    // otherwise it is a creation.
    co_return ReplacedAccount{replaced->id, replaced->previous_username
                                                ? events::AuditAction::Update
                                                : events::AuditAction::Create};
}

// The seal's context is made from the operator's id, so the id must be known first.
// create_operator can therefore seal only after replace_account has returned it.
std::expected<pg::Bytes, error::Error> seal_totp(const credentials::vault::Vault& vault,
                                                 const OperatorId& id,
                                                 std::span<const std::uint8_t> secret) {
    auto sealed = vault.seal(secret, totp::context(id));
    if (!sealed) {
        // A failure of the random source keeps its own kind; every other failure to seal is
        // reported as TotpSeal.
        const auto kind = sealed.error().kind == credentials::Error::Kind::Random
                              ? error::Kind::Random
                              : error::Kind::TotpSeal;
        return std::unexpected(error::Error::internal(kind, credentials::display(sealed.error())));
    }
    return sealed->to_bytes();
}

// These entries name the hub itself as the operator and the loopback address as the client, since
// no client address is passed in.
events::NewAudit account_audit(const OperatorId& id, events::AuditAction action,
                               boost::json::value change, Instant at) {
    return events::NewAudit{
        .op = events::Operator::hub(),
        .at = at,
        .client_addr = asio::ip::make_address_v4("127.0.0.1"),
        .action = action,
        .target = events::AuditTarget::record(events::AuditTarget::Kind::Operator, id),
        .change = std::move(change),
    };
}

// Makes a secret and its otpauth URI but stores neither. create_operator takes the secret back as
// text, together with a code that proves it was set up.
std::expected<NewTotp, error::Error> new_totp(std::string_view username) {
    if (!login::possible_username(username)) {
        return std::unexpected(error::Error::validation("username", username_sentence));
    }
    auto bytes = login::random(totp::secret_bytes);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    std::string text = totp::base32(bytes->bytes());
    std::string uri = totp::otpauth_uri(bytes->bytes(), username);
    NewTotp made{SecretText(text), SecretText(uri)};
    // The plain strings are wiped only after the SecretText values have been made from them.
    credentials::secret::wipe_buffer(text);
    credentials::secret::wipe_buffer(uri);
    return made;
}

asio::awaitable<std::expected<void, error::Error>> set_operator(pg::Pool pool, Instant now,
                                                                std::string username,
                                                                Password password) {
    if (auto ok = check_credentials(username, password.text()); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    // Hashing comes before begin, so no transaction stays open while it runs.
    auto hash = co_await hash_password(std::move(password));
    if (!hash) {
        co_return std::unexpected(std::move(hash.error()));
    }
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(database(tx.error()));
    }
    auto replaced = co_await replace_account(*tx, username, std::move(*hash), now);
    if (!replaced) {
        co_return std::unexpected(std::move(replaced.error()));
    }
    // The result is kept and tested last, so tokens_ended runs whether or not the commit
    // succeeded. It takes the transaction over, and tx must not be used afterwards.
    auto committed = co_await tx->commit();
    auto ended = identity::tokens_ended(std::move(*tx));
    co_await std::move(ended);
    if (!committed) {
        co_return std::unexpected(database(committed.error()));
    }
    co_return std::expected<void, error::Error>{};
}

// The credentials, the secret and the code are all checked before the hash is made and the
// transaction begins, so wrong input changes nothing in the database.
asio::awaitable<std::expected<void, error::Error>> create_operator(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault, Instant now,
    NewOperator input) {
    if (auto ok = check_credentials(input.username, input.password.text()); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    auto secret = totp::decode_secret(input.secret.text());
    if (!secret) {
        co_return std::unexpected(error::Error::validation("secret", secret_sentence));
    }
    // There is no earlier step to compare with, hence the nullopt. The accepted step is stored
    // with the secret further down.
    auto step = totp::accepted_step(secret->bytes(), input.code.text(), now, std::nullopt);
    if (!step) {
        co_return std::unexpected(error::Error::validation("code", code_sentence));
    }
    auto hash = co_await hash_password(std::move(input.password));
    if (!hash) {
        co_return std::unexpected(std::move(hash.error()));
    }
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(database(tx.error()));
    }
    auto replaced = co_await replace_account(*tx, input.username, std::move(*hash), now);
    if (!replaced) {
        co_return std::unexpected(std::move(replaced.error()));
    }
    auto sealed = seal_totp(*vault, replaced->id, secret->bytes());
    // Wiped before the result is tested, so that a failed seal does not skip it.
    secret->wipe();
    if (!sealed) {
        co_return std::unexpected(std::move(sealed.error()));
    }
    auto stored = co_await store::set_totp(*tx, replaced->id, std::move(*sealed), *step);
    if (!stored) {
        co_return std::unexpected(database(stored.error()));
    }
    // Records that TOTP is on and why the account changed, but neither the password nor the
    // secret.
    boost::json::object change{
        {"username", input.username}, {"totp", true}, {"reason", "operator create"}};
    auto audited = co_await events::audit(
        *tx, account_audit(replaced->id, replaced->action, std::move(change), now));
    if (!audited) {
        co_return std::unexpected(audit_failed(audited.error()));
    }
    auto committed = co_await tx->commit();
    auto ended = identity::tokens_ended(std::move(*tx));
    co_await std::move(ended);
    if (!committed) {
        co_return std::unexpected(database(committed.error()));
    }
    co_return std::expected<void, error::Error>{};
}

// Gives an existing operator a new secret in place of the stored one and deletes the operator's
// tokens. No code is asked for here.
asio::awaitable<std::expected<SecretText, error::Error>> enrol_totp(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault, std::string username) {
    auto secret = login::random(totp::secret_bytes);
    if (!secret) {
        co_return std::unexpected(std::move(secret.error()));
    }
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(database(tx.error()));
    }
    auto account = co_await store::account_by_username(*tx, username);
    if (!account) {
        co_return std::unexpected(database(account.error()));
    }
    // The outer result tells whether the query worked, the inner optional whether an account has
    // that name.
    if (!*account) {
        co_return std::unexpected(error::Error::validation("username", no_operator_sentence));
    }
    const OperatorId id = (*account)->id;
    auto sealed = seal_totp(*vault, id, secret->bytes());
    if (!sealed) {
        co_return std::unexpected(std::move(sealed.error()));
    }
    // No code of the new secret has been accepted yet, so no step is stored with it.
    auto stored = co_await store::set_totp(*tx, id, std::move(*sealed), std::nullopt);
    if (!stored) {
        co_return std::unexpected(database(stored.error()));
    }
    auto gone = co_await store::tokens::delete_operator_tokens(*tx, id);
    if (!gone) {
        co_return std::unexpected(database(gone.error()));
    }
    auto committed = co_await tx->commit();
    auto ended = identity::tokens_ended(std::move(*tx));
    co_await std::move(ended);
    if (!committed) {
        co_return std::unexpected(database(committed.error()));
    }
    // Built only after a successful commit, so the caller never shows a URI for a secret that was
    // not stored.
    std::string uri = totp::otpauth_uri(secret->bytes(), username);
    SecretText shown(uri);
    credentials::secret::wipe_buffer(uri);
    co_return shown;
}

asio::awaitable<std::expected<void, error::Error>> disable_totp(pg::Pool pool, Instant now,
                                                                std::string username) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(database(tx.error()));
    }
    auto account = co_await store::account_by_username(*tx, username);
    if (!account) {
        co_return std::unexpected(database(account.error()));
    }
    if (!*account) {
        co_return std::unexpected(error::Error::validation("username", no_operator_sentence));
    }
    const OperatorId id = (*account)->id;
    // The two empty values stand for no secret and no accepted step.
    auto stored = co_await store::set_totp(*tx, id, std::nullopt, std::nullopt);
    if (!stored) {
        co_return std::unexpected(database(stored.error()));
    }
    auto gone = co_await store::tokens::delete_operator_tokens(*tx, id);
    if (!gone) {
        co_return std::unexpected(database(gone.error()));
    }
    // The name comes from the stored account, not from the argument.
    boost::json::object change{
        {"username", (*account)->username}, {"totp", false}, {"reason", "operator totp --disable"}};
    auto audited = co_await events::audit(
        *tx, account_audit(id, events::AuditAction::Update, std::move(change), now));
    if (!audited) {
        co_return std::unexpected(audit_failed(audited.error()));
    }
    auto committed = co_await tx->commit();
    auto ended = identity::tokens_ended(std::move(*tx));
    co_await std::move(ended);
    if (!committed) {
        co_return std::unexpected(database(committed.error()));
    }
    co_return std::expected<void, error::Error>{};
}

// An empty optional from the store is passed on as a success; only a database failure becomes an
// error.
asio::awaitable<std::expected<std::optional<store::OperatorStatus>, error::Error>> operator_status(
    pg::Pool pool) {
    auto status = co_await store::the_operator(std::move(pool));
    if (!status) {
        co_return std::unexpected(database(status.error()));
    }
    co_return std::move(*status);
}

}  // namespace hub::fleet::access
