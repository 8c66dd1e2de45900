/*
 * Reads checks, their standings and their uptime sums from PostgreSQL and converts the rows into
 * the hub's types. Whole checks share one column list and pass through two steps, rows::check_row
 * for the columns and then into_check or into_due for the meaning; by_push_digest stops after the
 * first. The other reads pick out a few columns by position, so their SELECT lists and the types
 * they are read as must change together. Database errors are wrapped as Error, and a row that
 * fails to convert ends its read with no partial result.
 */
#include "fleet/checks/store.hpp"

#include <utility>

namespace hub::fleet::checks::store {

namespace {

// The one column list for reads of a whole check. It is a macro so that the literals join at
// compile time, and it must match rows::kColumns in order as well as in names.
#define PELKO_CHECK_COLUMNS                                                                     \
    "id, device_id, parent_id, type, name, interval_seconds, retries, retry_interval_seconds, " \
    "degraded_threshold_ms, invert, paused, config, created_at, updated_at, status, failures, " \
    "next_due_at, last_beat_at, cert_not_after, domain_not_after, resolved_ip, push_token"
constexpr std::string_view kFetch =
    "SELECT " PELKO_CHECK_COLUMNS " FROM checks.checks WHERE id = $1";
constexpr std::string_view kFetchForUpdate =
    "SELECT " PELKO_CHECK_COLUMNS " FROM checks.checks WHERE id = $1 FOR UPDATE";
constexpr std::string_view kByDevices =
    "SELECT " PELKO_CHECK_COLUMNS
    " FROM checks.checks WHERE device_id = ANY($1) ORDER BY device_id, name COLLATE \"C\", id";
// A check that has no due time yet sorts before the overdue ones, so it isn't starved when `limit`
// cuts the list. The id settles equal times, which keeps the order stable between reads.
constexpr std::string_view kDue =
    "SELECT " PELKO_CHECK_COLUMNS
    " FROM checks.checks WHERE NOT paused AND type <> 'group' AND (next_due_at IS NULL OR "
    "next_due_at <= $1) ORDER BY next_due_at NULLS FIRST, id LIMIT $2";
constexpr std::string_view kByIds =
    "SELECT " PELKO_CHECK_COLUMNS " FROM checks.checks WHERE id = ANY($1)";
constexpr std::string_view kByPushToken =
    "SELECT " PELKO_CHECK_COLUMNS " FROM checks.checks WHERE push_token = $1";
#undef PELKO_CHECK_COLUMNS
// Skips the 7 characters of "SELECT " and compares what follows with rows::kColumns, so a column
// changed on one side alone stops the build. Testing one statement is enough, as the others expand
// the same macro.
static_assert(kFetch.substr(7, rows::kColumns.size()) == rows::kColumns);
// Locking in id order means two transactions that lock the same group's members take them in the
// same sequence, rather than each holding a row the other waits for.
constexpr std::string_view kChildrenForUpdate =
    "SELECT id FROM checks.checks WHERE parent_id = $1 ORDER BY id FOR UPDATE";
constexpr std::string_view kStandings =
    "SELECT id, device_id, parent_id, type, paused, status FROM checks.checks WHERE device_id = "
    "ANY($1)";
// DISTINCT ON keeps the first row of each device in the sort order, so device_id has to lead the
// ORDER BY and the latest beat has to come next.
constexpr std::string_view kResolvedIps =
    "SELECT DISTINCT ON (device_id) device_id, resolved_ip FROM checks.checks WHERE device_id = "
    "ANY($1) AND type IN ('icmp', 'tcp', 'tls') AND resolved_ip IS NOT NULL AND last_beat_at IS "
    "NOT NULL ORDER BY device_id, last_beat_at DESC, id";

// The bigint casts fit the 64-bit integers that `sums` reads. The range is half-open, so two
// adjoining ranges don't both count the bucket on their border. The inner join leaves a device
// without matching buckets out of the result instead of giving it zeros.
#define PELKO_TALLIES(TABLE)                                                               \
    "SELECT c.device_id, sum(u.up_count)::bigint, sum(u.down_count)::bigint, "             \
    "sum(u.degraded_count)::bigint FROM checks." TABLE                                     \
    " u JOIN checks.checks c ON c.id = "                                                   \
    "u.check_id WHERE c.device_id = ANY($1) AND c.type <> 'group' AND u.bucket >= $2 AND " \
    "u.bucket < $3 GROUP BY c.device_id"
constexpr std::string_view kTalliesMinute = PELKO_TALLIES("uptime_minute");
constexpr std::string_view kTalliesHour = PELKO_TALLIES("uptime_hour");
constexpr std::string_view kTalliesDay = PELKO_TALLIES("uptime_day");
#undef PELKO_TALLIES
// Has the same result shape as the device tallies, so `sums` can read both. There is no join and
// no type filter here: the listed ids alone decide which rows count.
#define PELKO_CHECK_TALLIES(TABLE)                                      \
    "SELECT check_id, sum(up_count)::bigint, sum(down_count)::bigint, " \
    "sum(degraded_count)::bigint FROM checks." TABLE                    \
    " WHERE check_id = ANY($1) AND bucket >= $2 AND bucket < $3 GROUP BY check_id"
constexpr std::string_view kCheckTalliesMinute = PELKO_CHECK_TALLIES("uptime_minute");
constexpr std::string_view kCheckTalliesHour = PELKO_CHECK_TALLIES("uptime_hour");
constexpr std::string_view kCheckTalliesDay = PELKO_CHECK_TALLIES("uptime_day");
#undef PELKO_CHECK_TALLIES
constexpr std::string_view kBeatenSince =
    "SELECT DISTINCT device_id FROM checks.checks WHERE last_beat_at >= $1";
constexpr std::string_view kDevicesOf =
    "SELECT id, device_id FROM checks.checks WHERE id = ANY($1)";

// The database keeps microseconds; a bound keeps every part it has up to
// that precision.
pg::Timestamp bound(checks::uptime::Instant at) {
    // Rounding up is right for both ends. With a bound half a microsecond past 12:00, the bucket
    // at 12:00 must fail `bucket >= start` and pass `bucket < end`; rounding down to 12:00 would
    // reverse both answers.
    return std::chrono::ceil<std::chrono::microseconds>(at);
}

// Runs one of the tally statements, which must select the key, then the up, down and degraded
// sums. The three sums have the same type, so a swapped column would compile and give wrong
// figures. `sql` is a view held across a suspension, which the constants above allow because they
// last for the whole program.
template <class Key>
asio::awaitable<Result<std::unordered_map<Key, checks::uptime::Tally>>> sums(
    pg::Pool pool, std::string_view sql, std::vector<Key> keys, checks::uptime::Instant start,
    checks::uptime::Instant end) {
    auto rows = co_await pool.query(sql, keys, bound(start), bound(end));
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::unordered_map<Key, checks::uptime::Tally> out;
    for (const pg::Row& row : *rows) {
        auto v = row.as<Key, std::int64_t, std::int64_t, std::int64_t>();
        if (!v) {
            co_return std::unexpected(Error::of_database(std::move(v.error())));
        }
        // GROUP BY yields one row per key, so emplace has no duplicate to drop. A key without rows
        // stays absent, and the caller has to treat that as no data.
        out.emplace(std::get<0>(*v),
                    checks::uptime::Tally{std::get<1>(*v), std::get<2>(*v), std::get<3>(*v)});
    }
    co_return out;
}

using rows::out_of_range;

// Shared by the plain and the locking fetch, which differ in their SQL alone. A missing row
// becomes NotFound here, so callers can tell it from a failed query.
asio::awaitable<Result<rows::Check>> one_check(pg::Executor db, std::string_view sql, CheckId id) {
    auto found = co_await db.query(sql, id);
    if (!found) {
        co_return std::unexpected(Error::of_database(std::move(found.error())));
    }
    if (found->empty()) {
        co_return std::unexpected(Error::not_found(id));
    }
    auto row = rows::check_row((*found)[0]);
    if (!row) {
        co_return std::unexpected(Error::of_database(std::move(row.error())));
    }
    // The outcome of into_check is passed on as it is, so a row that was read but can't be
    // converted still reaches the caller as an error.
    co_return rows::into_check(std::move(*row));
}

}  // namespace

asio::awaitable<Result<rows::Check>> fetch(pg::Executor db, CheckId id) {
    co_return co_await one_check(db, kFetch, id);
}

// The lock lasts as long as the transaction behind `tx`, so the row should be read through the
// same transaction that will write it.
asio::awaitable<Result<rows::Check>> fetch_for_update(pg::Executor tx, CheckId id) {
    co_return co_await one_check(tx, kFetchForUpdate, id);
}

// An empty list can mean a group without members or an id that doesn't exist; the two aren't told
// apart.
asio::awaitable<Result<std::vector<CheckId>>> children_for_update(pg::Executor tx, CheckId group) {
    auto found = co_await tx.query(kChildrenForUpdate, group);
    if (!found) {
        co_return std::unexpected(Error::of_database(std::move(found.error())));
    }
    std::vector<CheckId> out;
    for (const pg::Row& row : *found) {
        auto id = row.get<CheckId>(0);
        if (!id) {
            co_return std::unexpected(Error::of_database(std::move(id.error())));
        }
        out.push_back(*id);
    }
    co_return out;
}

namespace {

// Every row of a read of the one column list, each converted by `into`.
template <class T>
Result<std::vector<T>> each_row(pg::Result<pg::Rows> found,
                                std::expected<T, Error> (*into)(rows::CheckRow)) {
    // Takes the query's result unopened, so by_ids, by_devices and due can hand theirs over
    // without a check of their own.
    if (!found) {
        return std::unexpected(Error::of_database(std::move(found.error())));
    }
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(found->size()));
    for (const pg::Row& r : *found) {
        auto row = rows::check_row(r);
        if (!row) {
            return std::unexpected(Error::of_database(std::move(row.error())));
        }
        // Errors from `into` already have the type Error and are passed on unwrapped, unlike the
        // database errors above.
        auto one = into(std::move(*row));
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace

// Ids without a row are left out silently and a repeated id gives one check, so the result can be
// shorter than `ids` and must be matched by id, not by position.
asio::awaitable<Result<std::vector<rows::Check>>> by_ids(pg::Pool pool, std::vector<CheckId> ids) {
    auto found = co_await pool.query(kByIds, ids);
    co_return each_row(std::move(found), &rows::into_check);
}

asio::awaitable<Result<std::vector<rows::Check>>> by_devices(pg::Pool pool,
                                                             std::vector<DeviceId> devices) {
    auto found = co_await pool.query(kByDevices, devices);
    co_return each_row(std::move(found), &rows::into_check);
}

asio::awaitable<Result<std::optional<rows::CheckRow>>> by_push_digest(pg::Pool pool,
                                                                      std::string digest) {
    // The value is compared with the column as given; nothing here computes a digest, so the
    // caller has to.
    auto found = co_await pool.query(kByPushToken, digest);
    if (!found) {
        co_return std::unexpected(Error::of_database(std::move(found.error())));
    }
    if (found->empty()) {
        // An unknown digest is a normal answer here, not the NotFound that one_check reports.
        co_return std::nullopt;
    }
    auto row = rows::check_row((*found)[0]);
    if (!row) {
        co_return std::unexpected(Error::of_database(std::move(row.error())));
    }
    co_return std::move(*row);
}

asio::awaitable<Result<std::vector<rows::Due>>> due(pg::Pool pool, pg::Timestamp now,
                                                    std::int64_t limit) {
    auto found = co_await pool.query(kDue, now, limit);
    co_return each_row(std::move(found), &rows::into_due);
}

asio::awaitable<Result<std::vector<DeviceId>>> devices_beaten_since(pg::Pool pool,
                                                                    pg::Timestamp since) {
    auto rows = co_await pool.query(kBeatenSince, since);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<DeviceId> out;
    for (const pg::Row& row : *rows) {
        auto id = row.get<DeviceId>(0);
        if (!id) {
            co_return std::unexpected(Error::of_database(std::move(id.error())));
        }
        out.push_back(*id);
    }
    co_return out;
}

// The pairs carry the check's id because unknown ids are skipped and the statement sets no order.
asio::awaitable<Result<std::vector<std::pair<CheckId, DeviceId>>>> devices_of(
    pg::Pool pool, std::vector<CheckId> checks) {
    auto rows = co_await pool.query(kDevicesOf, checks);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<std::pair<CheckId, DeviceId>> out;
    for (const pg::Row& row : *rows) {
        auto v = row.as<CheckId, DeviceId>();
        if (!v) {
            co_return std::unexpected(Error::of_database(std::move(v.error())));
        }
        out.emplace_back(std::get<0>(*v), std::get<1>(*v));
    }
    co_return out;
}

// Reads just the columns that the shown status needs. To work out a group, status::shown needs its
// members too, and asking by device brings in both.
asio::awaitable<Result<std::vector<status::Standing>>> standings(pg::Pool pool,
                                                                 std::vector<DeviceId> devices) {
    auto rows = co_await pool.query(kStandings, devices);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<status::Standing> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto v =
            row.as<CheckId, DeviceId, std::optional<CheckId>, std::string, bool, std::string>();
        if (!v) {
            co_return std::unexpected(Error::of_database(std::move(v.error())));
        }
        // The names follow the column order of kStandings. The type is needed just to tell groups
        // from other checks.
        auto& [id, device, parent, type, paused, stored] = *v;
        auto shown = hub::status::from_stored(stored);
        if (!shown) {
            // A stored word that from_stored doesn't know fails the whole read, rather than
            // passing for Unknown.
            co_return std::unexpected(Error::of_database(out_of_range()));
        }
        out.push_back(status::Standing{id, device, parent, type == "group", paused, *shown});
    }
    co_return out;
}

asio::awaitable<Result<std::unordered_map<DeviceId, scalars::IpAddr>>> resolved_ips(
    pg::Pool pool, std::vector<DeviceId> devices) {
    auto rows = co_await pool.query(kResolvedIps, devices);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::unordered_map<DeviceId, scalars::IpAddr> out;
    for (const pg::Row& row : *rows) {
        auto v = row.as<DeviceId, scalars::IpAddr>();
        if (!v) {
            co_return std::unexpected(Error::of_database(std::move(v.error())));
        }
        // The statement returns one row per device, so this insert doesn't meet a key twice.
        out.emplace(std::get<0>(*v), std::get<1>(*v));
    }
    co_return out;
}

namespace uptime {

asio::awaitable<Result<std::unordered_map<DeviceId, checks::uptime::Tally>>> tallies(
    pg::Pool pool, checks::uptime::Resolution resolution, std::vector<DeviceId> devices,
    checks::uptime::Instant start, checks::uptime::Instant end) {
    using checks::uptime::Resolution;
    // Picks the table whose buckets have the asked width; whatever is neither Minute nor Hour
    // reads the day table.
    const std::string_view sql = resolution == Resolution::Minute ? kTalliesMinute
                                 : resolution == Resolution::Hour ? kTalliesHour
                                                                  : kTalliesDay;
    co_return co_await sums(std::move(pool), sql, std::move(devices), start, end);
}

asio::awaitable<Result<std::unordered_map<CheckId, checks::uptime::Tally>>> check_tallies(
    pg::Pool pool, checks::uptime::Resolution resolution, std::vector<CheckId> checks,
    checks::uptime::Instant start, checks::uptime::Instant end) {
    using checks::uptime::Resolution;
    const std::string_view sql = resolution == Resolution::Minute ? kCheckTalliesMinute
                                 : resolution == Resolution::Hour ? kCheckTalliesHour
                                                                  : kCheckTalliesDay;
    // The vector's element type makes the key a CheckId here and a DeviceId in `tallies`; the rest
    // of the path is the same.
    co_return co_await sums(std::move(pool), sql, std::move(checks), start, end);
}

}  // namespace uptime

}  // namespace hub::fleet::checks::store
