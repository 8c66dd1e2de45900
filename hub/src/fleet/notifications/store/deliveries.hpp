#pragma once

// The delivery log's writes and its day partitions: an entry goes into the
// partition of its UTC day, made first when it is missing; the retention
// job makes the days ahead and drops the days past the retention period.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "fleet/notifications/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::notifications::store::deliveries {

namespace asio = boost::asio;

// Makes sure the entry's day has its partition, then writes the entry.
asio::awaitable<std::expected<void, Error>> insert_delivery(pg::Executor tx,
                                                            const Delivery& delivery);

// Where a page of the log begins: after the entry at this time and id.
struct Position {
    Instant at;
    DeliveryId id;
};

// At most `limit` entries, newest first (then by id, descending), of one
// channel or of all, strictly after `after` when it is given.
asio::awaitable<std::expected<std::vector<Delivery>, Error>> deliveries_page(
    pg::Pool pool, std::optional<ChannelId> channel, std::optional<Position> after,
    std::int64_t limit);

// The database's clock: the partition functions judge by it.
asio::awaitable<std::expected<Instant, Error>> database_now(pg::Pool pool);

// The partitions of the day of `from` and of the `days` days after it.
asio::awaitable<std::expected<void, Error>> create_days_ahead(pg::Pool pool, Instant from,
                                                              std::int32_t days);

// Drops the partitions of the days before `cutoff`, which must leave seven
// days before the earlier of `now` and the database's clock; the names of
// the dropped tables in ascending order.
asio::awaitable<std::expected<std::vector<std::string>, Error>> drop_days_before(pg::Pool pool,
                                                                                 pg::Date cutoff,
                                                                                 Instant now);

}  // namespace hub::fleet::notifications::store::deliveries
