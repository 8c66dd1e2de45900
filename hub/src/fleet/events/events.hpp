#pragma once

// The two writers of the logs (`record` for the event log, `audit` for the
// audit log), the event store's error, and the check that the hub's database
// login cannot change the logs.
//
// Both writers run on the connection they are given, normally the caller's
// transaction. `record` does not publish its signal: it adds it to the
// caller's `AfterCommit`, which `commit` publishes once the transaction has
// committed. On a bare connection (each statement commits by itself) call
// `publish()` on it right after.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fleet/events/actor.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/model.hpp"
#include "pg/error.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::events {

namespace asio = boost::asio;

// The event store is unavailable: a database failure.
struct Error {
    pg::Error database;
    friend bool operator==(const Error&, const Error&) = default;
};

// "the event store is unavailable"
std::string display(const Error& error);
// The display text and the database's failure, for the process log.
std::string describe(const Error& error);
// The database client's error it failed with.
const pg::Error* database_error(const Error& error);
// "lock_timeout" when a lock could not be had in time, else "database".
std::string_view fault(const Error& error);

// An audit-log entry before it is written.
struct NewAudit {
    Operator op;
    Instant at;
    boost::asio::ip::address client_addr;
    AuditAction action = AuditAction::Update;
    AuditTarget target;
    boost::json::value change;
};

// Writes one event-log row (message and device name redacted, in that day's
// partition) and adds its signal to `signals`.
asio::awaitable<std::expected<EventId, Error>> record(pg::Executor db, AfterCommit& signals,
                                                      const NewEvent& event);

// Writes one audit-log row, its change redacted.
asio::awaitable<std::expected<void, Error>> audit(pg::Executor db, const NewAudit& entry);

// Why the hub's database login may not serve.
enum class Refusal {
    NotMigrated,
    Superuser,
    SessionRole,
    Owner,
    ServerAccess,
    CanChangeLogs,
    DefaultPrivileges,
    GrantsRoles,
};

// The word the check statement returns ("not_migrated", ...).
std::string_view word(Refusal refusal);
// The text shown to whoever starts the hub.
std::string_view text(Refusal refusal);
std::optional<Refusal> refusal_from_word(std::string_view word);

struct RoleError {
    // The check itself failed: the database error, or a word it does not know.
    struct CheckFailed {
        std::variant<pg::Error, std::string> cause;
    };
    std::variant<CheckFailed, Refusal> kind;
};

// The refusal's text, or "The hub could not check its database login.".
std::string display(const RoleError& error);
inline std::string describe(const RoleError& error) {
    return display(error);
}
// The cause of a failed check, for the log; empty for a refusal.
std::string source_text(const RoleError& error);

// Turns the check statement's result into a verdict.
std::expected<void, RoleError> start_refusal(const pg::Result<std::optional<std::string>>& result);

// Runs the check once on the pool: nothing when the login may serve.
asio::awaitable<std::expected<void, RoleError>> check_runtime_role(const pg::Pool& pool);

}  // namespace hub::fleet::events
