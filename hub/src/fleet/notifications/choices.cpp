/*
 * Reads the channels marked as default and replaces the set of channels a check notifies. The
 * replacement is a delete followed by an insert on the caller's executor, with no transaction
 * begun or committed here; outside one, a failed insert would leave the check without channels.
 */
#include "fleet/notifications/choices.hpp"

#include <string_view>
#include <utility>

namespace hub::fleet::notifications::choices {

namespace {

constexpr std::string_view kOnByDefault =
    "SELECT id FROM notifications.channels WHERE on_by_default ORDER BY name";
constexpr std::string_view kClearChannels =
    "DELETE FROM notifications.check_channels WHERE check_id = $1";
// unnest makes one row of each array element, so a single statement adds the whole list: the ids
// A, A, B give two rows.
constexpr std::string_view kAddChannels =
    "INSERT INTO notifications.check_channels (check_id, channel_id) SELECT $1, channel FROM "
    "unnest($2::uuid[]) AS channel ON CONFLICT DO NOTHING";

// The constraint names must match the database schema. Under another name, a foreign key violation
// is returned as a general database error.
Error write_error(pg::Error e) {
    if (pg::is_foreign_key_violation(e)) {
        if (e.constraint == "check_channels_check_id_fkey") {
            return Error{Error::Kind::UnknownCheck, std::nullopt};
        }
        if (e.constraint == "check_channels_channel_id_fkey") {
            return Error{Error::Kind::UnknownChannel, std::nullopt};
        }
    }
    return Error::of_database(std::move(e));
}

}  // namespace

asio::awaitable<std::expected<std::vector<ChannelId>, Error>> on_by_default(pg::Executor tx) {
    auto rows = co_await tx.query(kOnByDefault);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<ChannelId> out;
    for (const pg::Row& row : *rows) {
        auto id = row.as<ChannelId>();
        if (!id) {
            co_return std::unexpected(Error::of_database(std::move(id.error())));
        }
        out.push_back(std::get<0>(*id));
    }
    co_return out;
}

asio::awaitable<std::expected<void, Error>> set_check_channels(pg::Executor tx, CheckId check,
                                                               std::vector<ChannelId> channels) {
    auto cleared = co_await tx.execute(kClearChannels, check);
    if (!cleared) {
        co_return std::unexpected(write_error(std::move(cleared.error())));
    }
    auto added = co_await tx.execute(kAddChannels, check, channels);
    // A failed statement aborts a PostgreSQL transaction, so the caller has to roll back, which
    // also restores the deleted rows.
    if (!added) {
        co_return std::unexpected(write_error(std::move(added.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::notifications::choices
