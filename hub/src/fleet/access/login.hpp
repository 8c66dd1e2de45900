#pragma once

// The hub's one sign-in procedure. It records the attempt, refuses an
// address that failed too often (unless the sign-in carries a device mark
// the sign-in line counted, for the account it names), verifies the
// password and the second factor, and on success stores a new token (only
// its hash), retires the browser session it replaces and writes the audit
// entries and the event, all in one transaction. Every refusal reads the same to the client; the event
// log and the attempt rows tell them apart.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/access/actor.hpp"
#include "fleet/access/device_marks.hpp"
#include "fleet/access/error.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/access/password.hpp"
#include "fleet/access/store.hpp"
#include "fleet/access/store/attempts.hpp"
#include "fleet/access/tokens.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::access::login {

namespace asio = boost::asio;
using Instant = std::chrono::system_clock::time_point;

// Usernames longer than this are cut before they are stored in an attempt.
inline constexpr std::size_t stored_username_length = 128;
inline constexpr std::chrono::seconds desktop_lifetime{2592000};
inline constexpr std::chrono::seconds browser_lifetime{604800};

// The browser session a sign-in retires once it succeeds.
struct Replaced {
    events::Operator by;  // the session's acting operator
    TokenId token;
};

// What a sign-in issues.
struct Issue {
    std::optional<Replaced> replaces;
    std::chrono::seconds lifetime = desktop_lifetime;
    AccessKind kind = AccessKind::Login;

    // The desktop application's token: 30 days, replacing nothing.
    static Issue desktop() { return Issue{}; }
    // A browser session of 7 days; it replaces the caller's own session
    // when the caller is signed in with one.
    static Issue browser(const identity::Identity* caller);
};

struct Attempt {
    std::string username;  // as presented
    Password password;
    std::optional<std::string> code;
    Issue issue;
    Instant at;  // every time the procedure writes is this one
    asio::ip::address client;
    actor::Declaration actor;
    // While the hub serves a link socket, no account signs in without its
    // second factor.
    bool link_mode = false;
    // The account a device mark the sign-in carries was made for, when the
    // sign-in line counted the mark: the address's throttle does not refuse
    // a sign-in to that account (its mark's failures in a row are counted
    // in the line instead).
    std::optional<device_marks::Account> marked_for;
};

struct SignedIn {
    store::Account account;
    tokens::SecretText token;  // the 43-character token text
    Instant expires_at;
};

asio::awaitable<std::expected<SignedIn, error::Error>> login(
    Attempt attempt, pg::Pool pool, events::Bus bus,
    std::shared_ptr<const credentials::vault::Vault> vault);

// 1 to 64 ASCII letters, digits, ".", "-" or "_".
bool possible_username(std::string_view text);
// The first 128 characters of valid UTF-8, each NUL as U+FFFD.
std::string stored_username(std::string_view text);
// "Sign-in failed for operator alice from 192.0.2.1." or "... for an unknown
// username from ..."; `username` is the account's when one has the name.
std::string failed_message(const store::attempts::Started& attempt,
                           std::optional<std::string_view> username);
std::string unopenable_message(std::string_view username);

// Writes an event on a pooled connection of its own, outside any
// transaction, and publishes it.
asio::awaitable<std::expected<void, error::Error>> record_access(pg::Pool pool, events::Bus bus,
                                                                 events::NewEvent event);

namespace sign_out {

// Inside the sign-in's transaction: deletes the replaced session's token
// and, when a row went, writes its "logout" audit entry.
asio::awaitable<std::expected<void, error::Error>> retire(pg::Executor tx, const Replaced& session,
                                                          Instant at, asio::ip::address client);

// Signing out a request: deletes the request's own token and writes one
// "logout" audit entry, in one transaction. Unauthenticated when the token
// was already gone or stands for no operator.
asio::awaitable<std::expected<void, error::Error>> logout(pg::Pool pool,
                                                          identity::Identity identity, Instant at,
                                                          asio::ip::address client);

}  // namespace sign_out
}  // namespace hub::fleet::access::login
