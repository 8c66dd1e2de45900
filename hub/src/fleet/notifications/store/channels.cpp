/*
 * Runs the SQL behind the channel rows and the newest delivery of each channel. Each function
 * issues one statement, turns a database error into the module's Error through `failed`, and
 * passes rows through the converters in `rows`, giving up at the first one that can't be read.
 * Locking and writing use the caller's executor, so a change can lock a row, inspect it and write
 * it in one transaction; `last_deliveries` reads through the pool instead.
 */
#include "fleet/notifications/store/channels.hpp"

#include <utility>

#include "fleet/notifications/store/rows.hpp"

namespace hub::fleet::notifications::store::channels {

namespace {

// A null $1 switches the filter off, while an empty array matches no row: no list gives all
// channels, an empty list gives none. The columns must stay the same as in `kLock`, as both
// results go through `read_channel`.
constexpr std::string_view kList =
    "SELECT id, name, kind, on_by_default, settings, secrets, title_template, body_template, "
    "created_at, updated_at FROM notifications.channels WHERE $1::uuid[] IS NULL OR id = ANY($1) "
    "ORDER BY name";
// FOR UPDATE makes another transaction that wants to lock, change or delete the row wait until
// this one ends.
constexpr std::string_view kLock =
    "SELECT id, name, kind, on_by_default, settings, secrets, title_template, body_template, "
    "created_at, updated_at FROM notifications.channels WHERE id = $1 FOR UPDATE";
// $9 is used twice, so a new row starts with equal creation and update times.
constexpr std::string_view kInsert =
    "INSERT INTO notifications.channels (id, name, kind, on_by_default, settings, secrets, "
    "title_template, body_template, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "$8, $9, $9)";
constexpr std::string_view kUpdate =
    "UPDATE notifications.channels SET name = $2, kind = $3, on_by_default = $4, settings = $5, "
    "secrets = $6, title_template = $7, body_template = $8, updated_at = $9 WHERE id = $1";
constexpr std::string_view kDelete = "DELETE FROM notifications.channels WHERE id = $1";
// DISTINCT ON keeps the first row of each channel in the sort order, which must therefore begin
// with channel_id. Of entries at 10:00 and 10:05 the later one stays; at equal times the greater
// id does.
constexpr std::string_view kLastDeliveries =
    "SELECT DISTINCT ON (channel_id) id, channel_id, channel_name, kind, at, ok, reason, code "
    "FROM notifications.deliveries WHERE channel_id = ANY($1) ORDER BY channel_id, at DESC, id "
    "DESC";

// Moves the error out of `r`, so call it only on a failed result that is not used again.
template <class T>
std::unexpected<Error> failed(std::expected<T, pg::Error>& r) {
    return std::unexpected(Error::from(std::move(r.error())));
}

std::expected<Channel, Error> read_channel(const pg::Row& row) {
    auto r = rows::ChannelRow::from_row(row);
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    return rows::channel_of(std::move(*r));
}

}  // namespace

asio::awaitable<std::expected<std::vector<Channel>, Error>> list_channels(
    pg::Executor db, std::optional<std::vector<ChannelId>> ids) {
    auto found = co_await db.query(kList, ids);
    if (!found) {
        co_return failed(found);
    }
    std::vector<Channel> out;
    for (const pg::Row& row : *found) {
        auto c = read_channel(row);
        if (!c) {
            co_return std::unexpected(std::move(c.error()));
        }
        out.push_back(std::move(*c));
    }
    co_return out;
}

asio::awaitable<std::expected<std::optional<Channel>, Error>> lock_channel(pg::Executor tx,
                                                                           ChannelId id) {
    auto found = co_await tx.query(kLock, id);
    if (!found) {
        co_return failed(found);
    }
    // A missing row is an empty optional, not an error, and nothing is locked then.
    if (found->size() == 0) {
        co_return std::optional<Channel>();
    }
    auto c = read_channel(found->front());
    if (!c) {
        co_return std::unexpected(std::move(c.error()));
    }
    co_return std::optional<Channel>(std::move(*c));
}

// `f` is a reference held across the wait: the caller must keep the fields alive until the
// awaitable has finished.
asio::awaitable<std::expected<void, Error>> insert_channel(pg::Executor tx,
                                                           const ChannelFields& f) {
    const std::string kind(stored(f.kind));
    auto done = co_await tx.execute(kInsert, f.id, f.name, kind, f.on_by_default, f.settings,
                                    f.secrets, f.title_template, f.body_template, f.created_at);
    if (!done) {
        co_return failed(done);
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> update_channel(pg::Executor tx,
                                                           const ChannelFields& f) {
    const std::string kind(stored(f.kind));
    // The number of rows changed is not looked at, so an id without a row still reports success. A
    // caller that needs to know takes `lock_channel` first.
    auto done = co_await tx.execute(kUpdate, f.id, f.name, kind, f.on_by_default, f.settings,
                                    f.secrets, f.title_template, f.body_template, f.updated_at);
    if (!done) {
        co_return failed(done);
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> delete_channel(pg::Executor tx, ChannelId id) {
    auto done = co_await tx.execute(kDelete, id);
    if (!done) {
        co_return failed(done);
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::unordered_map<ChannelId, Delivery>, Error>> last_deliveries(
    pg::Pool pool, std::vector<ChannelId> ids) {
    auto found = co_await pool.query(kLastDeliveries, ids);
    if (!found) {
        co_return failed(found);
    }
    std::unordered_map<ChannelId, Delivery> out;
    for (const pg::Row& row : *found) {
        auto r = rows::DeliveryRow::from_row(row);
        if (!r) {
            co_return std::unexpected(std::move(r.error()));
        }
        auto d = rows::delivery_of(std::move(*r));
        if (!d) {
            co_return std::unexpected(std::move(d.error()));
        }
        // The query matched on channel_id, so an entry without one contradicts it and is treated
        // as unreadable.
        if (!d->channel_id) {
            co_return std::unexpected(Error::unreadable());
        }
        // Copied out first, because the entry that holds the id is moved from in the next
        // statement.
        const ChannelId key = *d->channel_id;
        // The query returns one row per channel, so emplace meets no key twice and drops nothing.
        out.emplace(key, std::move(*d));
    }
    co_return out;
}

}  // namespace hub::fleet::notifications::store::channels
