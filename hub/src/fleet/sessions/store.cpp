/*
 * Builds the SQL for the session table and turns what it returns into checked values. Whole rows
 * take two steps: a typed read of the columns, then decode, which rejects a row that contradicts
 * itself. Failed statements and undecodable rows both come out as errors of kind Database. No
 * state is kept between calls, and the rule that a session ends once rests on the SQL conditions,
 * not on C++ checks.
 */
#include "fleet/sessions/store.hpp"

#include <fmt/format.h>

namespace hub::fleet::sessions::store {

namespace {

// The end columns are not set here, so their defaults must be null for decode to read the new row
// as live.
const std::string kInsert = fmt::format(
    "insert into sessions.sessions (id, device_id, device_name, protocol, operator_id, "
    "operator_name, client_addr, started_at) values ($1, $2, $3, $4, $5, $6, $7, $8) returning {}",
    kSessionColumns);
const std::string kGet =
    fmt::format("select {} from sessions.sessions where id = $1", kSessionColumns);
// A null parameter switches its filter off; the casts give Postgres a type where "is null" alone
// would not. For $2, true picks live rows and false ended ones. The strict row comparison follows
// the sort order, so a page starts just after the cursor row and sessions that started in the same
// microsecond are separated by id. Change the comparison and the order together, or pages will
// skip or repeat rows.
const std::string kPage = fmt::format(
    "select {} from sessions.sessions where ($1::uuid is null or device_id = $1) and "
    "($2::boolean is null or (ended_at is null) = $2) and ($3::timestamptz is null or "
    "(started_at, id) < ($3, $4::uuid)) order by started_at desc, id desc limit $5",
    kSessionColumns);
constexpr std::string_view kLiveCount =
    "select count(*) from sessions.sessions where device_id = $1 and ended_at is null";
// An end time before the start is raised to the start: started 12:00:05 and ended 12:00:03 is
// stored as ended 12:00:05.
const std::string kEnd = fmt::format(
    "update sessions.sessions set ended_at = greatest($2, started_at), end_reason = $3 where id = "
    "$1 and ended_at is null returning {}",
    kSessionColumns);
constexpr std::string_view kCloseStale =
    "update sessions.sessions set ended_at = greatest($1, started_at), end_reason = $2 where "
    "ended_at is null returning id, operator_id, operator_name, client_addr";

// Postgres keeps timestamps to the microsecond, so finer digits are cut off here: 1.2345678 s
// becomes 1.234567 s.
StoredTime stored_time(Instant at) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(at);
}

// The tuple is matched by position to kSessionColumns, so a column added, removed or moved there
// must change here too. The optional types mark the columns where null is accepted.
Result<SessionRow> row_of(const pg::Row& row) {
    auto t = row.as<SessionId, std::optional<DeviceId>, std::string, std::string, OperatorId,
                    std::string, boost::asio::ip::address, StoredTime, std::optional<StoredTime>,
                    std::optional<std::string>>();
    if (!t) {
        return std::unexpected(database(t.error()));
    }
    auto& [id, device, device_name, protocol, op, op_name, client, started, ended, reason] = *t;
    return SessionRow{id,
                      device,
                      std::move(device_name),
                      std::move(protocol),
                      op,
                      std::move(op_name),
                      client,
                      started,
                      ended,
                      std::move(reason)};
}

// The first row that fails to read or decode fails the whole call, so no partial list is returned.
// Row order is kept.
Result<std::vector<Session>> sessions_of(const pg::Rows& rows) {
    std::vector<Session> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const auto& row : rows) {
        auto read = row_of(row);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        auto session = decode(std::move(*read));
        if (!session) {
            return std::unexpected(std::move(session.error()));
        }
        out.push_back(std::move(*session));
    }
    return out;
}

// No row is a success holding an empty optional, which callers can tell from an error.
Result<std::optional<Session>> at_most_one(const pg::Rows& rows) {
    auto all = sessions_of(rows);
    if (!all) {
        return std::unexpected(std::move(all.error()));
    }
    if (all->empty()) {
        return std::optional<Session>{};
    }
    return std::optional<Session>{std::move(all->front())};
}

}  // namespace

std::string_view display(HalfEnded) {
    return "session row has ended_at and end_reason out of step";
}

Error database(const pg::Error& e) {
    return Error::carrying_database(Error::Kind::Database, e);
}

Result<Session> decode(SessionRow row) {
    const auto undecodable = [](std::string text) {
        return std::unexpected(Error::carrying(Error::Kind::Database, std::move(text)));
    };
    // Stays empty for a live row; it is set only when both the end time and a known reason are
    // present.
    std::optional<EndReason> reason;
    if (row.ended_at) {
        if (!row.end_reason) {
            return undecodable(std::string(display(HalfEnded{})));
        }
        auto parsed = end_reason_from_stored(*row.end_reason);
        if (!parsed) {
            return undecodable(display(parsed.error()));
        }
        reason = *parsed;
    } else if (row.end_reason) {
        return undecodable(std::string(display(HalfEnded{})));
    }
    auto protocol = protocol_from_stored(row.protocol);
    if (!protocol) {
        return undecodable(display(protocol.error()));
    }
    return Session{row.id,          row.device_id,   std::move(row.device_name),
                   *protocol,       row.operator_id, std::move(row.operator_name),
                   row.client_addr, row.started_at,  row.ended_at,
                   reason};
}

asio::awaitable<Result<Session>> insert(pg::Executor db, NewSession s) {
    const std::string protocol(stored(s.protocol));
    const StoredTime started = stored_time(s.started_at);
    auto rows = co_await db.query(kInsert, s.id, s.device_id, s.device_name, protocol,
                                  s.operator_id, s.operator_name, s.client_addr, started);
    if (!rows) {
        co_return std::unexpected(database(rows.error()));
    }
    auto one = at_most_one(*rows);
    if (!one) {
        co_return std::unexpected(std::move(one.error()));
    }
    // Keeps the promise that a success carries a session, even if the statement succeeds without
    // giving a row.
    if (!*one) {
        co_return std::unexpected(
            Error::carrying(Error::Kind::Database, "the insert returned no row"));
    }
    co_return std::move(**one);
}

asio::awaitable<Result<std::optional<Session>>> get(pg::Pool pool, SessionId id) {
    auto rows = co_await pool.query(kGet, id);
    if (!rows) {
        co_return std::unexpected(database(rows.error()));
    }
    co_return at_most_one(*rows);
}

asio::awaitable<Result<page::Page>> page(pg::Pool pool, PageArgs args) {
    // Set together or left null together: kPage tests only the time before it compares both.
    std::optional<StoredTime> after_at;
    std::optional<SessionId> after_id;
    if (args.after) {
        after_at = args.after->started_at;
        after_id = args.after->id;
    }
    // Asks for one row beyond the page, so 50 becomes 51 and a 51st row shows that more follow.
    // Widening before the addition keeps the largest 32-bit value from wrapping to 0.
    const std::int64_t limit = std::int64_t(args.first) + 1;
    auto rows = co_await pool.query(kPage, args.device, args.live, after_at, after_id, limit);
    if (!rows) {
        co_return std::unexpected(database(rows.error()));
    }
    auto all = sessions_of(*rows);
    if (!all) {
        co_return std::unexpected(std::move(all.error()));
    }
    co_return page::split_page(std::move(*all), args.first);
}

asio::awaitable<Result<std::int64_t>> live_count(pg::Executor db, DeviceId device) {
    auto n = co_await db.query_value<std::int64_t>(kLiveCount, device);
    if (!n) {
        co_return std::unexpected(database(n.error()));
    }
    co_return *n;
}

// None covers both an unknown id and a session that had already ended; the two cannot be told
// apart here.
asio::awaitable<Result<std::optional<Session>>> end(pg::Executor db, SessionId id, SessionEnd how) {
    const StoredTime at = stored_time(how.at);
    const std::string reason(stored(how.reason));
    auto rows = co_await db.query(kEnd, id, at, reason);
    if (!rows) {
        co_return std::unexpected(database(rows.error()));
    }
    co_return at_most_one(*rows);
}

asio::awaitable<Result<std::vector<Stale>>> close_stale(pg::Executor db, Instant at,
                                                        EndReason reason) {
    const StoredTime when = stored_time(at);
    const std::string word(stored(reason));
    auto rows = co_await db.query(kCloseStale, when, word);
    if (!rows) {
        co_return std::unexpected(database(rows.error()));
    }
    std::vector<Stale> out;
    for (const auto& row : *rows) {
        // Follows the short returning list of kCloseStale, not kSessionColumns.
        auto t = row.as<SessionId, OperatorId, std::string, boost::asio::ip::address>();
        if (!t) {
            co_return std::unexpected(database(t.error()));
        }
        auto& [id, op, name, client] = *t;
        out.push_back(Stale{id, op, std::move(name), client});
    }
    co_return out;
}

}  // namespace hub::fleet::sessions::store
