/*
 * Holds the SQL for the two logs and the coroutines that run it: partition upkeep, a check of the
 * database role at start, and paged lists. Reading goes in two stages. The list functions turn
 * result rows into plain row structs whose kinds are still text, and event_summary and
 * audit_record later decode those texts into enums. Database errors and decoding errors thus have
 * separate types. The partition functions run on the executor they are given, so the caller
 * decides which transaction they belong to.
 */
#include "fleet/events/store.hpp"

#include <fmt/format.h>

namespace hub::fleet::events::store {

namespace {

constexpr std::string_view ensure_day_partition_sql = "select events.ensure_day_partition($1, $2)";

// "set local" lasts until the transaction ends, so the limit does not stay on the connection for
// its next user. A statement that waits longer than two seconds for a lock fails.
constexpr std::string_view set_lock_limit_sql = "set local lock_timeout = '2s'";

constexpr std::string_view drop_day_partitions_sql =
    "select events.drop_day_partitions_before($1, $2, $3)";

// Reads the day from the last eight characters of each child table's name. The pattern admits only
// the parent's name, "_" and eight digits, so a child with another name does not reach to_date.
// With no match, min gives null.
constexpr std::string_view oldest_day_partition_sql =
    "select min(pg_catalog.to_date(pg_catalog.right(c.relname, 8), 'YYYYMMDD')) "
    "from pg_catalog.pg_inherits i join pg_catalog.pg_class c on c.oid = i.inhrelid "
    "join pg_catalog.pg_class p on p.oid = i.inhparent "
    "join pg_catalog.pg_namespace n on n.oid = p.relnamespace "
    "where n.nspname = 'events' and p.relname = $1::text "
    "and c.relname ~ ('^' || $1::text || '_[0-9]{8}$')";

// The first refusal that holds, in this order. The MAINTAIN right and the
// pg_maintain role exist only from PostgreSQL 17 on; older servers have no
// such right to test (asking for it there is an error).
constexpr std::string_view start_check_sql = R"sql(
with recursive
events_schema as (
    select n.oid, n.nspowner from pg_catalog.pg_namespace n where n.nspname = 'events'
),
logs as (
    select c.oid, c.relowner
    from pg_catalog.pg_class c join events_schema s on c.relnamespace = s.oid
    where c.relname in ('event_log', 'audit_log')
    union
    select c.oid, c.relowner
    from logs l
    join pg_catalog.pg_inherits i on i.inhparent = l.oid
    join pg_catalog.pg_class c on c.oid = i.inhrelid
),
roles as (
    select r.oid, r.rolname, r.rolsuper, r.rolcreaterole
    from pg_catalog.pg_roles r
    where pg_catalog.pg_has_role(session_user, r.oid, 'MEMBER')
),
server as (
    select pg_catalog.current_setting('server_version_num')::int >= 170000 as has_maintain
)
select case
    when not exists (
        select 1 from pg_catalog.pg_class c join events_schema s on c.relnamespace = s.oid
        where c.relname = 'audit_log')
        then 'not_migrated'
    when exists (select 1 from roles where rolsuper)
        then 'superuser'
    when session_user <> current_user
        then 'session_role'
    when exists (
        select 1 from roles r
        where r.oid = (select d.datdba from pg_catalog.pg_database d
                       where d.datname = pg_catalog.current_database())
           or r.oid in (select nspowner from events_schema)
           or r.oid in (select relowner from logs))
        then 'owner'
    when exists (
        select 1 from roles
        where rolname in ('pg_execute_server_program', 'pg_write_server_files',
                          'pg_read_server_files', 'pg_maintain'))
        then 'server_access'
    when exists (
        select 1 from roles r cross join logs l cross join server v
        where pg_catalog.has_any_column_privilege(r.oid, l.oid, 'UPDATE')
           or pg_catalog.has_any_column_privilege(r.oid, l.oid, 'REFERENCES')
           or pg_catalog.has_table_privilege(r.oid, l.oid, 'DELETE')
           or pg_catalog.has_table_privilege(r.oid, l.oid, 'TRUNCATE')
           or pg_catalog.has_table_privilege(r.oid, l.oid, 'TRIGGER')
           or case when v.has_maintain
                   then pg_catalog.has_table_privilege(r.oid, l.oid, 'MAINTAIN')
                   else false end)
      or exists (
        select 1 from roles r cross join events_schema s
        where pg_catalog.has_schema_privilege(r.oid, s.oid, 'CREATE'))
        then 'can_change_logs'
    when exists (
        select 1
        from pg_catalog.pg_default_acl d
        cross join lateral pg_catalog.aclexplode(d.defaclacl) a
        where d.defaclobjtype = 'r'
          and (d.defaclnamespace = 0
               or d.defaclnamespace in (select oid from events_schema))
          and a.privilege_type in ('UPDATE', 'DELETE', 'TRUNCATE', 'TRIGGER', 'REFERENCES',
                                   'MAINTAIN')
          and (a.grantee = 0
               or (a.grantee in (select oid from roles)
                   and a.grantee is distinct from
                       (select oid from pg_catalog.pg_roles where rolname = 'pelko_runtime'))))
        then 'default_privileges'
    when exists (select 1 from roles where rolcreaterole)
      or exists (
        select 1 from pg_catalog.pg_auth_members m
        where m.admin_option and m.member in (select oid from roles))
        then 'grants_roles'
end
)sql";

// A null parameter switches its condition off. Paging goes by position, not by offset: the pair
// ($5, $6) is the last row already seen, and the row comparison takes older times, or the same
// time with a smaller id. Rows that share a time are thus neither repeated nor skipped, provided
// the order stays by the same two columns. $6 counts only when $5 is set.
constexpr std::string_view list_events_sql = R"sql(
select id, at, severity, source, device_id, device_name, message, actor_kind
from events.event_log
where ($1::text[] is null or severity = any($1))
  and ($2::text[] is null or source = any($2))
  and ($3::uuid is null or device_id = $3)
  and ($4::timestamptz is null or at >= $4)
  and ($5::timestamptz is null or (at, id) < ($5, $6::uuid))
order by at desc, id desc
limit $7
)sql";

// Pages like the event list. A row whose actor_kind is null appears only when no kind is asked
// for, because a comparison with null is not true.
constexpr std::string_view list_audit_sql = R"sql(
select id, at, operator_name, action, target_type, target_id, client_addr, change,
       actor_kind, token_kind, api_key_name
from events.audit_log
where ($1::text is null or actor_kind = $1)
  and ($2::timestamptz is null or (at, id) < ($2, $3::uuid))
order by at desc, id desc
limit $4
)sql";

// PostgreSQL keeps timestamps in microseconds. Rounding down here fixes the value before it is
// sent, and floor goes towards the past for times before the epoch too.
StoredTime stored_time(Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

template <class T>
pg::Result<T> column(const pg::Row& row, std::string_view name) {
    return row.get<T>(name);
}

// The first column that cannot be read fails the row.
template <class... R>
const pg::Error* first_error(const R&... results) {
    // The fold runs from left to right and keeps the first error it meets. The pointer leads into
    // one of the arguments, so a caller must copy the error while its results are still alive, as
    // both readers do.
    const pg::Error* e = nullptr;
    ((e = e ? e : (results ? nullptr : &results.error())), ...);
    return e;
}

// Reads all the columns first and checks them together, so the values are taken out only once each
// is known to be there.
pg::Result<EventRow> read_event_row(const pg::Row& row) {
    auto id = column<pg::Uuid>(row, "id");
    auto at = column<StoredTime>(row, "at");
    auto severity = column<std::string>(row, "severity");
    auto source = column<std::string>(row, "source");
    auto device_id = column<std::optional<pg::Uuid>>(row, "device_id");
    auto device_name = column<std::optional<std::string>>(row, "device_name");
    auto message = column<std::string>(row, "message");
    auto actor_kind = column<std::optional<std::string>>(row, "actor_kind");
    if (auto e =
            first_error(id, at, severity, source, device_id, device_name, message, actor_kind)) {
        return std::unexpected(*e);
    }
    // The values are matched to the struct's fields by position. Several neighbours are strings,
    // so a changed order could compile and still put values in the wrong fields.
    return EventRow{*id,
                    *at,
                    std::move(*severity),
                    std::move(*source),
                    *device_id,
                    std::move(*device_name),
                    std::move(*message),
                    std::move(*actor_kind)};
}

// Works like read_event_row, with the wider column list of the audit log. The names read here must
// match those that list_audit_sql selects.
pg::Result<AuditRow> read_audit_row(const pg::Row& row) {
    auto id = column<pg::Uuid>(row, "id");
    auto at = column<StoredTime>(row, "at");
    auto operator_name = column<std::string>(row, "operator_name");
    auto action = column<std::string>(row, "action");
    auto target_type = column<std::string>(row, "target_type");
    auto target_id = column<std::string>(row, "target_id");
    auto client_addr = column<pg::Inet>(row, "client_addr");
    auto change = column<pg::Json>(row, "change");
    auto actor = column<std::optional<std::string>>(row, "actor_kind");
    auto token = column<std::optional<std::string>>(row, "token_kind");
    auto key = column<std::optional<std::string>>(row, "api_key_name");
    if (auto e = first_error(id, at, operator_name, action, target_type, target_id, client_addr,
                             change, actor, token, key)) {
        return std::unexpected(*e);
    }
    return AuditRow{*id,
                    *at,
                    std::move(*operator_name),
                    std::move(*action),
                    std::move(*target_type),
                    std::move(*target_id),
                    client_addr->address,
                    std::move(*change),
                    std::move(*actor),
                    std::move(*token),
                    std::move(*key)};
}

}  // namespace

// The database function does the work and its result rows are ignored; only failure is passed on.
asio::awaitable<pg::Result<void>> ensure_day_partition(pg::Executor db, std::string_view parent,
                                                       Instant at) {
    auto time = stored_time(at);
    auto done = co_await db.query(ensure_day_partition_sql, parent, time);
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    co_return pg::Result<void>{};
}

// Gives an open transaction with the lock limit already set. The caller must make its change and
// commit, as the helpers for the daily run do.
asio::awaitable<pg::Result<pg::Transaction>> scheduled_change(const pg::Pool& pool) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return tx;
    }
    // Set before the transaction is handed out, so the limit covers the caller's first statement
    // too.
    auto set = co_await tx->execute(set_lock_limit_sql);
    if (!set) {
        (void)co_await tx->rollback();
        // The error reported is the one from setting the limit; the result of the rollback is
        // dropped so that it cannot hide the cause.
        co_return std::unexpected(std::move(set.error()));
    }
    co_return tx;
}

// Covers `from` and the days after it: with `days` at 3, that day and the next two. Zero or less
// makes nothing and succeeds. It opens no transactions itself, so on a transaction's executor all
// the days share that one transaction, with its locks held until it ends.
asio::awaitable<pg::Result<void>> create_day_partitions(pg::Executor db, std::string_view parent,
                                                        Instant from, int days) {
    for (int d = 0; d < days; ++d) {
        auto done = co_await ensure_day_partition(db, parent, from + std::chrono::days(d));
        if (!done) {
            co_return done;
        }
    }
    co_return pg::Result<void>{};
}

// Returns the names the database function reports, one for each row. A name that cannot be read
// fails the call although the statement has run; drop_scheduled then returns without committing.
asio::awaitable<pg::Result<std::vector<std::string>>> drop_day_partitions_before(
    pg::Executor db, std::string_view parent, std::chrono::sys_days cutoff, Instant now) {
    auto time = stored_time(now);
    auto rows = co_await db.query(drop_day_partitions_sql, parent, cutoff, time);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<std::string> names;
    for (const auto& row : *rows) {
        auto name = row.get<std::string>(0);
        if (!name) {
            co_return std::unexpected(std::move(name.error()));
        }
        names.push_back(std::move(*name));
    }
    co_return names;
}

// An empty optional means that the log has no day partition, which is not an error.
asio::awaitable<pg::Result<std::optional<std::chrono::sys_days>>> oldest_day_partition(
    pg::Pool pool, std::string_view parent) {
    co_return co_await pool.query_value<std::optional<std::chrono::sys_days>>(
        oldest_day_partition_sql, parent);
}

// Gives the name of the first refusal, or nothing when none holds, because the query's case has no
// else branch. The order counts: a superuser that also owns the logs is reported as "superuser".
// Rights are tested for each role the session user is a member of, directly or through others, and
// on each partition as well as on the two logs, since a right on a partition alone would be enough
// to change its rows.
asio::awaitable<pg::Result<std::optional<std::string>>> start_check(pg::Executor db) {
    co_return co_await db.query_value<std::optional<std::string>>(start_check_sql);
}

// Turns the filter into query parameters, where an unset one means no restriction, and reads the
// rows newest first. `filter` is held by reference, so it must live until the awaited call has
// finished. For the next page the caller passes the position of the last row it got.
asio::awaitable<pg::Result<std::vector<EventRow>>> list_events(pg::Executor db,
                                                               const EventFilter& filter,
                                                               std::optional<Position> after,
                                                               std::int64_t limit) {
    std::optional<std::vector<std::string>> severities;
    if (filter.severity) {
        // The array is created before the loop so that an empty set of severities stays apart from
        // an absent one: an empty array matches no row, a null matches all. The sources below work
        // the same way.
        severities.emplace();
        for (auto s : *filter.severity) {
            severities->emplace_back(stored(s));
        }
    }
    std::optional<std::vector<std::string>> sources;
    if (filter.source) {
        sources.emplace();
        for (auto s : *filter.source) {
            sources->emplace_back(stored(s));
        }
    }
    std::optional<pg::Uuid> device;
    if (filter.device) {
        device = pg::Uuid{filter.device->bytes};
    }
    std::optional<StoredTime> since;
    if (filter.since) {
        // The query's bound is inclusive. Rounded down, it still takes in an event stored under
        // the same microsecond.
        since = stored_time(*filter.since);
    }
    // Both halves of the position are set together or not at all, as the query tests only the time
    // for null.
    std::optional<StoredTime> after_at;
    std::optional<pg::Uuid> after_id;
    if (after) {
        after_at = after->at;
        after_id = after->id;
    }
    auto rows = co_await db.query(list_events_sql, severities, sources, device, since, after_at,
                                  after_id, limit);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<EventRow> out;
    for (const auto& row : *rows) {
        auto one = read_event_row(row);
        // One unreadable row fails the whole list, so the caller does not get a page with silent
        // gaps.
        if (!one) {
            co_return std::unexpected(std::move(one.error()));
        }
        out.push_back(std::move(*one));
    }
    co_return out;
}

// Takes a single kind where the event list takes sets, and pages in the same way.
asio::awaitable<pg::Result<std::vector<AuditRow>>> list_audit(pg::Executor db,
                                                              std::optional<ActorKind> actor_kind,
                                                              std::optional<Position> after,
                                                              std::int64_t limit) {
    std::optional<std::string> kind;
    if (actor_kind) {
        kind = std::string(stored(*actor_kind));
    }
    std::optional<StoredTime> after_at;
    std::optional<pg::Uuid> after_id;
    if (after) {
        after_at = after->at;
        after_id = after->id;
    }
    auto rows = co_await db.query(list_audit_sql, kind, after_at, after_id, limit);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::vector<AuditRow> out;
    for (const auto& row : *rows) {
        auto one = read_audit_row(row);
        if (!one) {
            co_return std::unexpected(std::move(one.error()));
        }
        out.push_back(std::move(*one));
    }
    co_return out;
}

// Decodes the stored words in the order severity, source, actor kind; the first unknown one is the
// error returned. The row is only read, so its texts are copied.
std::expected<EventSummary, DecodeError> event_summary(const EventRow& row) {
    auto severity = severity_from_stored(row.severity);
    if (!severity) {
        return std::unexpected(DecodeError{"unknown event severity"});
    }
    auto source = source_from_stored(row.source);
    if (!source) {
        return std::unexpected(DecodeError{"unknown event source"});
    }
    auto actor = stored_kind<ActorKind>(row.actor_kind, &actor_kind_from_stored);
    if (!actor) {
        return std::unexpected(actor.error());
    }
    EventSummary s;
    s.id = EventId{row.id.bytes};
    s.at = row.at;
    s.severity = *severity;
    s.source = *source;
    // The summary's device needs both id and name. A row with just one of them yields an event
    // without a device, not an error.
    if (row.device_id && row.device_name) {
        s.device = EventDevice{DeviceId{row.device_id->bytes}, *row.device_name};
    }
    s.message = row.message;
    s.actor_kind = *actor;
    return s;
}

// Only the two kinds are decoded and can fail; action and target type go through as the text
// stored.
std::expected<AuditRecord, DecodeError> audit_record(const AuditRow& row) {
    auto actor = stored_kind<ActorKind>(row.actor_kind, &actor_kind_from_stored);
    if (!actor) {
        return std::unexpected(actor.error());
    }
    auto token = stored_kind<TokenKind>(row.token_kind, &token_kind_from_stored);
    if (!token) {
        return std::unexpected(token.error());
    }
    // Filled by position, with four strings in a row from operator_name to target_id. Keep this
    // order in step with the fields of AuditRecord, since swapped strings would still compile.
    return AuditRecord{row.id,          row.at,        row.operator_name, row.action,
                       row.target_type, row.target_id, row.client_addr,   row.change,
                       *actor,          *token,        row.api_key_name};
}

}  // namespace hub::fleet::events::store
