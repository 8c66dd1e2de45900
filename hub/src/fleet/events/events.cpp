#include "fleet/events/events.hpp"

#include <array>

#include "fleet/events/redaction.hpp"
#include "fleet/events/store.hpp"

namespace hub::fleet::events {

namespace {

constexpr std::string_view insert_event_sql =
    "insert into events.event_log (id, at, severity, source, device_id, device_name, message, "
    "actor_kind) values ($1, $2, $3, $4, $5, $6, $7, $8) returning at";

constexpr std::string_view insert_audit_sql =
    "insert into events.audit_log (id, at, operator_id, operator_name, action, target_type, "
    "target_id, client_addr, change, actor_kind, token_kind, api_key_name) values ($1, $2, $3, "
    "$4, $5, $6, $7, $8, $9, $10, $11, $12)";

StoredTime stored_time(Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

struct RefusalText {
    Refusal refusal;
    std::string_view word;
    std::string_view text;
};

constexpr std::array<RefusalText, 8> refusals = {{
    {Refusal::NotMigrated, "not_migrated",
     "The events schema is missing. Run the migrate subcommand before serving."},
    {Refusal::Superuser, "superuser",
     "The hub's database login is a superuser. Serve as a member of pelko_runtime instead."},
    {Refusal::SessionRole, "session_role",
     "The hub's database login runs as another role. Remove the role setting from the login and "
     "from its database URL."},
    {Refusal::Owner, "owner",
     "The hub's database login owns the database, the events schema or a log table. Run "
     "migrations as the owner role and serve as a member of pelko_runtime."},
    {Refusal::ServerAccess, "server_access",
     "The hub's database login can read or write server files or run server programs. Revoke "
     "pg_execute_server_program, pg_write_server_files, pg_read_server_files and pg_maintain "
     "from it."},
    {Refusal::CanChangeLogs, "can_change_logs",
     "The hub's database login can change, lock or reference log entries. Revoke its UPDATE, "
     "DELETE, TRUNCATE, TRIGGER, REFERENCES and MAINTAIN rights on the logs and CREATE on the "
     "events schema."},
    {Refusal::DefaultPrivileges, "default_privileges",
     "The hub's database login would get write rights on new tables through default privileges. "
     "Remove those default privileges."},
    // A login that can create roles or hands some role on can grant itself
    // the owner role and so reach the logs after all.
    {Refusal::GrantsRoles, "grants_roles",
     "The hub's database login can create or grant roles. Serve as a plain member of "
     "pelko_runtime."},
}};

constexpr std::string_view check_failed_text = "The hub could not check its database login.";

}  // namespace

std::string display(const Error&) {
    return "the event store is unavailable";
}

std::string describe(const Error& error) {
    return display(error) + ": " + pg::describe(error.database);
}

const pg::Error* database_error(const Error& error) {
    return &error.database;
}

std::string_view fault(const Error& error) {
    return pg::is_lock_not_available(error.database) ? "lock_timeout" : "database";
}

asio::awaitable<std::expected<EventId, Error>> record(pg::Executor db, AfterCommit& signals,
                                                      const NewEvent& event) {
    auto message = redaction::redact_text(event.message);
    std::optional<EventDevice> device;
    if (event.device) {
        device = EventDevice{event.device->id, redaction::redact_text(event.device->name)};
    }
    auto partition = co_await store::ensure_day_partition(db, store::event_log, event.at);
    if (!partition) {
        co_return std::unexpected(Error{std::move(partition.error())});
    }
    EventId id{new_uuid_v7().bytes};
    std::optional<pg::Uuid> device_id;
    std::optional<std::string> device_name;
    if (device) {
        device_id = pg::Uuid{device->id.bytes};
        device_name = device->name;
    }
    const auto event_at = stored_time(event.at);
    auto at = co_await db.query_value<StoredTime>(
        insert_event_sql, id, event_at, stored(event.severity), stored(event.source), device_id,
        device_name, message, stored(event.actor));
    if (!at) {
        co_return std::unexpected(Error{std::move(at.error())});
    }
    signals.add(
        Signal{Signal::Event{EventSummary{id, *at, event.severity, event.source, std::move(device),
                                          std::move(message), event.actor}}});
    co_return id;
}

asio::awaitable<std::expected<void, Error>> audit(pg::Executor db, const NewAudit& entry) {
    auto change = redaction::redact(entry.change);
    auto partition = co_await store::ensure_day_partition(db, store::audit_log, entry.at);
    if (!partition) {
        co_return std::unexpected(Error{std::move(partition.error())});
    }
    std::optional<std::string> token_kind;
    if (entry.op.actor.token_kind) {
        token_kind = std::string(stored(*entry.op.actor.token_kind));
    }
    const auto id = new_uuid_v7();
    const auto at = stored_time(entry.at);
    const auto target_id = entry.target.id();
    const pg::Inet client_addr{entry.client_addr, -1};
    auto done = co_await db.execute(insert_audit_sql, id, at, entry.op.id.value, entry.op.name,
                                    stored(entry.action), stored(entry.target.kind), target_id,
                                    client_addr, change, stored(entry.op.actor.kind), token_kind,
                                    entry.op.actor.api_key_name);
    if (!done) {
        co_return std::unexpected(Error{std::move(done.error())});
    }
    co_return std::expected<void, Error>{};
}

std::string_view word(Refusal refusal) {
    return refusals[static_cast<std::size_t>(refusal)].word;
}

std::string_view text(Refusal refusal) {
    return refusals[static_cast<std::size_t>(refusal)].text;
}

std::optional<Refusal> refusal_from_word(std::string_view w) {
    for (const auto& r : refusals) {
        if (r.word == w) {
            return r.refusal;
        }
    }
    return std::nullopt;
}

std::string display(const RoleError& error) {
    if (const auto* r = std::get_if<Refusal>(&error.kind)) {
        return std::string(text(*r));
    }
    return std::string(check_failed_text);
}

std::string source_text(const RoleError& error) {
    const auto* failed = std::get_if<RoleError::CheckFailed>(&error.kind);
    if (!failed) {
        return {};
    }
    if (const auto* db = std::get_if<pg::Error>(&failed->cause)) {
        return pg::describe(*db);
    }
    return std::get<std::string>(failed->cause);
}

std::expected<void, RoleError> start_refusal(const pg::Result<std::optional<std::string>>& result) {
    if (!result) {
        return std::unexpected(RoleError{RoleError::CheckFailed{result.error()}});
    }
    if (!*result) {
        return {};
    }
    if (auto refusal = refusal_from_word(**result)) {
        return std::unexpected(RoleError{*refusal});
    }
    return std::unexpected(
        RoleError{RoleError::CheckFailed{std::string("unknown start check refusal")}});
}

asio::awaitable<std::expected<void, RoleError>> check_runtime_role(const pg::Pool& pool) {
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return start_refusal(std::unexpected(std::move(connection.error())));
    }
    co_return start_refusal(co_await store::start_check(*connection));
}

}  // namespace hub::fleet::events
