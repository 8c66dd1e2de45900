/*
 * Writes and pages through the delivery log and manages its day partitions through functions in
 * the database. `insert_delivery` runs two statements on the caller's transaction, partition first
 * and entry second; the other functions each send one statement through the pool. Reads turn rows
 * into entries with the converters in `rows`, and one unreadable row fails the whole call.
 */
#include "fleet/notifications/store/deliveries.hpp"

#include <optional>

#include "fleet/notifications/store/rows.hpp"

namespace hub::fleet::notifications::store::deliveries {

namespace {

constexpr std::string_view kEnsureDay = "SELECT notifications.ensure_day_partition($1)";
constexpr std::string_view kInsert =
    "INSERT INTO notifications.deliveries (id, channel_id, channel_name, kind, at, ok, reason, "
    "code) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
// The pair (at, id) is compared as a unit, matching the sort order. After the entry at 10:00 with
// id B, the page goes on with 10:00 and id A, then 09:59, and never repeats B. Entries sharing a
// time are therefore neither skipped nor doubled between pages.
constexpr std::string_view kPage =
    "SELECT id, channel_id, channel_name, kind, at, ok, reason, code FROM notifications.deliveries "
    "WHERE ($1::uuid IS NULL OR channel_id = $1) AND ($2::timestamptz IS NULL OR (at, id) < ($2, "
    "$3)) ORDER BY at DESC, id DESC LIMIT $4";
constexpr std::string_view kNow = "SELECT pg_catalog.now()";
// generate_series includes both ends: $2 = 3 makes four calls, for the starting day and three
// more. Zero covers the starting day alone, and a negative number yields no call.
constexpr std::string_view kDaysAhead =
    "SELECT notifications.ensure_day_partition(day) FROM generate_series($1::timestamptz, "
    "$1::timestamptz + make_interval(days => $2), interval '1 day') AS day";
constexpr std::string_view kDropBefore = "SELECT notifications.drop_day_partitions_before($1, $2)";

template <class T>
std::unexpected<Error> failed(pg::Result<T>& r) {
    return std::unexpected(Error::from(std::move(r.error())));
}

}  // namespace

asio::awaitable<std::expected<void, Error>> insert_delivery(pg::Executor tx, const Delivery& d) {
    // Must come before the insert, since PostgreSQL refuses a row that no partition accepts. An
    // error in either statement leaves the caller's transaction unusable until it is rolled back,
    // at least to a savepoint.
    auto day = co_await tx.execute(kEnsureDay, d.at);
    if (!day) {
        co_return failed(day);
    }
    const std::string kind(stored(d.kind));
    // Stays empty when the entry has no reason, which stores NULL.
    std::optional<std::string> reason;
    if (d.reason) {
        reason = std::string(stored(*d.reason));
    }
    auto inserted = co_await tx.execute(kInsert, d.id, d.channel_id, d.channel_name, kind, d.at,
                                        d.ok, reason, d.code);
    if (!inserted) {
        co_return failed(inserted);
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::vector<Delivery>, Error>> deliveries_page(
    pg::Pool pool, std::optional<ChannelId> channel, std::optional<Position> after,
    std::int64_t limit) {
    // Set together or not at all. The query tests only the time for null, so a time without an id
    // would lose the entries at that same time.
    std::optional<Instant> at;
    std::optional<DeliveryId> id;
    if (after) {
        at = after->at;
        id = after->id;
    }
    // The limit goes through unchecked: zero gives an empty page, and PostgreSQL rejects a
    // negative one.
    auto found = co_await pool.query(kPage, channel, at, id, limit);
    if (!found) {
        co_return failed(found);
    }
    std::vector<Delivery> out;
    out.reserve(found->size());
    for (const pg::Row& row : *found) {
        auto r = rows::DeliveryRow::from_row(row);
        if (!r) {
            co_return std::unexpected(std::move(r.error()));
        }
        auto d = rows::delivery_of(std::move(*r));
        if (!d) {
            co_return std::unexpected(std::move(d.error()));
        }
        out.push_back(std::move(*d));
    }
    co_return out;
}

asio::awaitable<std::expected<Instant, Error>> database_now(pg::Pool pool) {
    auto now = co_await pool.query_value<pg::Timestamp>(kNow);
    if (!now) {
        co_return failed(now);
    }
    co_return *now;
}

asio::awaitable<std::expected<void, Error>> create_days_ahead(pg::Pool pool, Instant from,
                                                              std::int32_t days) {
    // The work happens inside the SELECT, through the function it calls for each day; the rows it
    // returns are not used.
    auto made = co_await pool.execute(kDaysAhead, from, days);
    if (!made) {
        co_return failed(made);
    }
    co_return std::expected<void, Error>{};
}

// Neither date is checked here. Both go to the database function as given, and an error it raises
// comes back without any names.
asio::awaitable<std::expected<std::vector<std::string>, Error>> drop_days_before(pg::Pool pool,
                                                                                 pg::Date cutoff,
                                                                                 Instant now) {
    auto rows = co_await pool.query(kDropBefore, cutoff, now);
    if (!rows) {
        co_return failed(rows);
    }
    std::vector<std::string> names;
    for (const pg::Row& row : *rows) {
        auto name = row.get<std::string>(0);
        if (!name) {
            co_return failed(name);
        }
        names.push_back(std::move(*name));
    }
    // The names keep the order in which the database function returned them; nothing is sorted
    // here.
    co_return names;
}

}  // namespace hub::fleet::notifications::store::deliveries
