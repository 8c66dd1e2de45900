/*
 * Checks a sign-in in stages and, when it succeeds, swaps the credentials for a token. login
 * records the attempt, asks unthrottled_account whether the address may try and which account the
 * name has, then checks the password and second factor outside any transaction. grant repeats what
 * must still hold under a lock and writes the token, the audit entry and the event in one
 * transaction. Failed credential checks end in an access event and an error that doesn't say which
 * check failed, save for a TOTP secret that cannot be opened. The sign_out functions delete
 * tokens, either inside grant's transaction or in one of their own.
 */
#include "fleet/access/login.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "fleet/access/identity.hpp"
#include "fleet/access/store/tokens.hpp"
#include "fleet/access/throttle.hpp"
#include "fleet/access/totp.hpp"
#include "fleet/events/events.hpp"

namespace hub::fleet::access::login {

namespace {

using Outcome = totp::SecondFactor::Outcome;

error::Error database(const pg::Error& e) {
    return error::Error::from_database(e);
}

error::Error events_failed(const events::Error& e) {
    return error::Error::from_database(e.database);
}

// An event of the access source about no device.
events::NewEvent access_event(Instant at, events::Severity severity, const events::Actor& actor,
                              std::string message) {
    return events::NewEvent{
        .at = at,
        .severity = severity,
        .source = events::Source::Access,
        .actor = actor.kind,
        .device = std::nullopt,
        .message = std::move(message),
    };
}

// The entry's target is an operator record and its change is an empty object. Callers here pass
// the acting operator's own id as the target, since signing in or out concerns nobody else.
events::NewAudit operator_audit(events::Operator by, const OperatorId& target,
                                events::AuditAction action, Instant at, asio::ip::address client) {
    return events::NewAudit{
        .op = std::move(by),
        .at = at,
        .client_addr = client,
        .action = action,
        .target = events::AuditTarget::record(events::AuditTarget::Kind::Operator, target),
        .change = boost::json::object(),
    };
}

// The throttle verdict and, for an admitted attempt, the account of the
// presented name.
struct Admission {
    bool refused = false;
    // Empty both for a name of impossible form and for one that no account has; login treats the
    // two alike.
    std::optional<store::Account> account;
};

// Read on one pooled connection outside any transaction. A refused attempt
// is finished here. A throttled address refuses every attempt but one that
// carries a mark made for the account of the name presented.
asio::awaitable<std::expected<Admission, error::Error>> unthrottled_account(
    pg::Pool pool, std::shared_ptr<const credentials::vault::Vault> vault,
    store::attempts::Started started, std::string username,
    std::optional<device_marks::Account> marked_for) {
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return std::unexpected(database(connection.error()));
    }
    auto failures =
        co_await store::attempts::failures(*connection, started.client, started.at, started.id);
    if (!failures) {
        co_return std::unexpected(database(failures.error()));
    }
    bool refused = throttle::refused(*failures, started.at);
    std::optional<store::Account> account;
    // The lookup is skipped when its answer could not matter: the address is throttled and no mark
    // came along, or the name could belong to no account. "ann lee" holds a space, so it causes no
    // query and the account stays empty.
    if ((!refused || marked_for) && possible_username(username)) {
        auto found = co_await store::account_by_username(*connection, std::move(username));
        if (!found) {
            co_return std::unexpected(database(found.error()));
        }
        account = std::move(*found);
    }
    // The mark has to equal the one computed from the account just found, so a mark made for one
    // operator doesn't lift the throttle for another name.
    if (refused && marked_for && account &&
        device_marks::account_of(*vault, *account) == *marked_for) {
        refused = false;
    }
    if (refused) {
        // Finished with true here, whereas grant finishes an admitted attempt with false.
        auto finished = co_await store::attempts::finish_attempt(*connection, started.id, true);
        if (!finished) {
            co_return std::unexpected(database(finished.error()));
        }
        co_return Admission{.refused = true};
    }
    co_return Admission{.account = std::move(account)};
}

// What the grant's transaction found: the token stored, or the account (or
// the code's step) no longer as verified.
enum class Grant { Stored, Stale };

// Mostly references into login's coroutine frame. They stay valid because login awaits grant to
// its end before it leaves the block that holds them.
struct Granting {
    const Attempt& attempt;
    const store::attempts::Started& started;
    const store::Account& account;
    // Empty when the account has no second factor enrolled; grant then claims nothing.
    std::optional<std::int64_t> step;
    const tokens::Token& token;
    Instant expires_at;
    events::Actor actor;
};

asio::awaitable<std::expected<Grant, error::Error>> grant(pg::Pool pool, events::Bus bus,
                                                          const Granting& g) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(database(tx.error()));
    }
    // The account was read, and its password checked, before this transaction began. It may have
    // changed meanwhile, so it is locked and compared again before anything is written for it.
    auto locked = co_await store::lock_verified(*tx, g.account);
    if (!locked) {
        co_return std::unexpected(database(locked.error()));
    }
    if (!*locked) {
        co_return Grant::Stale;
    }
    // Claiming the step inside the transaction ties the use of the code to the token. If the claim
    // fails, the sign-in is stale and no token is stored. The secret is dereferenced without a
    // check because a step is set only after a code was accepted against it.
    if (g.step) {
        auto claimed =
            co_await store::claim_totp_step(*tx, g.account.id, *g.account.totp_secret_enc, *g.step);
        if (!claimed) {
            co_return std::unexpected(database(claimed.error()));
        }
        if (!*claimed) {
            co_return Grant::Stale;
        }
    }
    auto finished = co_await store::attempts::finish_attempt(*tx, g.started.id, false);
    if (!finished) {
        co_return std::unexpected(database(finished.error()));
    }
    // The row gets only the token's hash. The readable text goes back to the caller in SignedIn
    // and is not written here.
    const store::tokens::NewToken row{g.token.hash(), g.account.id, g.attempt.issue.kind,
                                      AccessScope::Write, g.expires_at};
    auto inserted = co_await store::tokens::insert_token(*tx, row, g.attempt.at);
    if (!inserted) {
        co_return std::unexpected(database(inserted.error()));
    }
    // The old session is retired in the transaction that stores the new token, so an error before
    // the commit doesn't cost the operator the old session.
    if (g.attempt.issue.replaces) {
        auto retired = co_await sign_out::retire(*tx, *g.attempt.issue.replaces, g.attempt.at,
                                                 g.started.client);
        if (!retired) {
            co_return std::unexpected(std::move(retired.error()));
        }
    }
    const events::Operator signed_in{g.account.id, g.account.username, g.actor};
    const auto entry = operator_audit(signed_in, g.account.id, events::AuditAction::Login,
                                      g.attempt.at, g.started.client);
    auto audited = co_await events::audit(*tx, entry);
    if (!audited) {
        co_return std::unexpected(events_failed(audited.error()));
    }
    events::AfterCommit signals(std::move(bus));
    const events::NewEvent event =
        access_event(g.attempt.at, events::Severity::Info, g.actor,
                     fmt::format("Operator {} signed in.", g.account.username));
    auto recorded = co_await events::record(*tx, signals, event);
    if (!recorded) {
        co_return std::unexpected(events_failed(recorded.error()));
    }
    // The result of the commit is looked at only after tokens_ended has run. A commit can report
    // an error, such as a lost connection, although the server applied it, so the ended token is
    // announced in either case. The transaction is moved away there and must not be used
    // afterwards.
    auto committed = co_await events::commit(*tx, signals);
    if (g.attempt.issue.replaces) {
        auto ended = identity::tokens_ended(std::move(*tx));
        co_await std::move(ended);
    }
    if (!committed) {
        co_return std::unexpected(database(committed.error()));
    }
    co_return Grant::Stored;
}

}  // namespace

// Only a browser session that has an actor is replaced. Without a caller, or with a token of
// another kind, the new session is added and nothing is retired.
Issue Issue::browser(const identity::Identity* caller) {
    Issue issue{std::nullopt, browser_lifetime, AccessKind::Browser};
    if (caller != nullptr && caller->kind == AccessKind::Browser && caller->actor) {
        issue.replaces = Replaced{caller->acting_operator(), caller->token_id};
    }
    return issue;
}

// Accepts 1 to 64 bytes of ASCII letters, digits, dot, hyphen and underscore. The ranges are
// spelled out, so the locale has no say: "ann.lee-2" passes, while "ann lee", "é" and the empty
// string do not.
bool possible_username(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Shortens the typed name for the attempt's record. The limit counts characters and not bytes, so
// a cut doesn't fall inside a multi-byte character.
std::string stored_username(std::string_view text) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size() && characters < stored_username_length; ++characters) {
        // The length of the character starting here; continuation bytes
        // never start one in valid UTF-8.
        const auto lead = static_cast<unsigned char>(text[i]);
        // For example, lead byte 0x61 gives 1, 0xc3 gives 2, 0xe2 gives 3 and 0xf0 gives 4.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        // A character cut off at the end must not carry the index past the text: with lead 0xe2
        // and one byte left, the length becomes 1 and the loop ends.
        length = std::min(length, text.size() - i);
        // A zero byte becomes U+FFFD, three bytes in UTF-8 that count as one character, so the
        // result can be longer in bytes than the input.
        if (lead == 0) {
            out += "\xef\xbf\xbd";
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// login passes the username of the account it found, never the typed text, so what a client typed
// for an unknown name stays out of the message.
std::string failed_message(const store::attempts::Started& attempt,
                           std::optional<std::string_view> username) {
    std::string who = username ? fmt::format("operator {}", *username) : "an unknown username";
    return fmt::format("Sign-in failed for {} from {}.", who, attempt.client.to_string());
}

std::string unopenable_message(std::string_view username) {
    return fmt::format(
        "The second factor of operator {} cannot be checked: its TOTP secret does not open with "
        "the hub key. Enrol it again with pelko-hub operator totp.",
        username);
}

asio::awaitable<std::expected<void, error::Error>> record_access(pg::Pool pool, events::Bus bus,
                                                                 events::NewEvent event) {
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return std::unexpected(database(connection.error()));
    }
    events::AfterCommit signals(std::move(bus));
    auto recorded = co_await events::record(*connection, signals, event);
    if (!recorded) {
        co_return std::unexpected(events_failed(recorded.error()));
    }
    // There is no transaction to wait for on this path, so the signals go out as soon as the event
    // is recorded.
    signals.publish();
    co_return std::expected<void, error::Error>{};
}

asio::awaitable<std::expected<SignedIn, error::Error>> login(
    Attempt attempt, pg::Pool pool, events::Bus bus,
    std::shared_ptr<const credentials::vault::Vault> vault) {
    const auto actor_kind =
        attempt.actor.agent() ? events::ActorKind::Agent : events::ActorKind::User;
    const events::Actor actor = events::Actor::request(
        actor_kind, identity::token_kind_of(attempt.issue.kind), std::nullopt);

    // The attempt is recorded before anything is checked, and its id links the later steps to it.
    // A wrong password or code leads to no finish_attempt call, so that row stays as written here.
    auto started = co_await store::attempts::start_attempt(
        pool, attempt.at, stored_username(attempt.username), attempt.client);
    if (!started) {
        co_return std::unexpected(database(started.error()));
    }
    auto admission =
        co_await unthrottled_account(pool, vault, *started, attempt.username, attempt.marked_for);
    if (!admission) {
        co_return std::unexpected(std::move(admission.error()));
    }
    if (admission->refused) {
        // The client is never told that its address is throttled, not even
        // by a quicker answer: it waits for the same computation as any
        // other refusal, whatever that computation says.
        [[maybe_unused]] auto spent =
            co_await password_matches(std::move(attempt.password), std::nullopt);
        co_return std::unexpected(error::Error::of(error::Kind::WrongCredentials));
    }
    std::optional<store::Account>& account = admission->account;

    std::optional<std::string> stored_hash;
    if (account) {
        stored_hash = account->password_hash;
    }
    // Runs without an account too, with no hash to compare, so that an unknown name goes through
    // the same call as a known one.
    auto matched = co_await password_matches(std::move(attempt.password), std::move(stored_hash));
    if (!matched) {
        co_return std::unexpected(std::move(matched.error()));
    }

    bool unopenable = false;
    std::optional<std::int64_t> step;
    bool verified = false;
    // The second factor is looked at only once the password has matched, so someone without the
    // password learns nothing about the state of the TOTP secret.
    if (*matched && account) {
        std::optional<std::string_view> code;
        if (attempt.code) {
            code = *attempt.code;
        }
        auto second = totp::second_factor(*vault, *account, code, attempt.at);
        if (!second) {
            unopenable = true;
        } else if (second->outcome == Outcome::Accepted) {
            step = second->step;
            verified = true;
        } else if (second->outcome == Outcome::NotEnrolled) {
            // An account without a second factor gets in on its password alone, except in link
            // mode. Outcomes not named here leave verified false.
            verified = !attempt.link_mode;
        }
    }

    if (verified) {
        std::array<std::uint8_t, tokens::token_bytes> bytes{};
        auto drawn = random(bytes.size());
        if (!drawn) {
            co_return std::unexpected(std::move(drawn.error()));
        }
        std::copy(drawn->bytes().begin(), drawn->bytes().end(), bytes.begin());
        // The drawn buffer is wiped once its bytes are copied, which leaves one copy fewer of the
        // token's raw material in memory.
        drawn->wipe();
        const tokens::Token token = tokens::Token::from_random(bytes);
        const Instant expires_at = attempt.at + attempt.issue.lifetime;
        const Granting granting{attempt, *started, *account, step, token, expires_at, actor};
        auto granted = co_await grant(pool, bus, granting);
        if (!granted) {
            co_return std::unexpected(std::move(granted.error()));
        }
        // A stale grant falls through to the failure path and is answered like wrong credentials.
        // The account is moved from only when the token was stored, so the code below can still
        // read it.
        if (*granted == Grant::Stored) {
            co_return SignedIn{std::move(*account), tokens::SecretText(std::string(token.text())),
                               expires_at};
        }
    }

    std::optional<std::string_view> known;
    if (account) {
        known = account->username;
    }
    const events::NewEvent failed =
        access_event(attempt.at, events::Severity::Warning, actor, failed_message(*started, known));
    if (auto written = co_await record_access(pool, bus, failed); !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    // This case writes a second event, at error severity, besides the failed sign-in. The account
    // is present, because the flag is set only after one was found.
    if (unopenable) {
        const events::NewEvent unopened = access_event(attempt.at, events::Severity::Error, actor,
                                                       unopenable_message(account->username));
        if (auto written = co_await record_access(pool, bus, unopened); !written) {
            co_return std::unexpected(std::move(written.error()));
        }
        co_return std::unexpected(error::Error::of(error::Kind::TotpSecret));
    }
    co_return std::unexpected(error::Error::of(error::Kind::WrongCredentials));
}

namespace sign_out {

// Runs in the caller's transaction and leaves both the commit and tokens_ended to it. A token that
// is already gone is no error: nothing was ended, so no logout entry is written.
asio::awaitable<std::expected<void, error::Error>> retire(pg::Executor tx, const Replaced& session,
                                                          Instant at, asio::ip::address client) {
    auto deleted = co_await store::tokens::delete_token(tx, session.token);
    if (!deleted) {
        co_return std::unexpected(database(deleted.error()));
    }
    if (*deleted) {
        const auto entry =
            operator_audit(session.by, session.by.id, events::AuditAction::Logout, at, client);
        auto audited = co_await events::audit(tx, entry);
        if (!audited) {
            co_return std::unexpected(events_failed(audited.error()));
        }
    }
    co_return std::expected<void, error::Error>{};
}

asio::awaitable<std::expected<void, error::Error>> logout(pg::Pool pool,
                                                          identity::Identity identity, Instant at,
                                                          asio::ip::address client) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(database(tx.error()));
    }
    auto deleted = co_await store::tokens::delete_token(*tx, identity.token_id);
    if (!deleted) {
        co_return std::unexpected(database(deleted.error()));
    }
    // Unlike retire, an explicit logout of a token that no longer exists is refused. With no actor
    // the function also returns here, before the commit, so the deletion above is not committed.
    if (!*deleted || !identity.actor) {
        co_return std::unexpected(error::Error::of(error::Kind::Unauthenticated));
    }
    const auto entry = operator_audit(identity.acting_operator(), identity.operator_id,
                                      events::AuditAction::Logout, at, client);
    auto audited = co_await events::audit(*tx, entry);
    if (!audited) {
        co_return std::unexpected(events_failed(audited.error()));
    }
    // Same order as in grant: commit, announce the ended token, and only then report a failed
    // commit.
    auto committed = co_await tx->commit();
    auto ended = identity::tokens_ended(std::move(*tx));
    co_await std::move(ended);
    if (!committed) {
        co_return std::unexpected(database(committed.error()));
    }
    co_return std::expected<void, error::Error>{};
}

}  // namespace sign_out
}  // namespace hub::fleet::access::login
