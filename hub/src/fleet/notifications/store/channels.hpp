#pragma once

// The channel rows: the list by name, and the writes of the channel
// mutations, always on the caller's transaction. A name another channel
// holds comes back as NameTaken.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fleet/notifications/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::notifications::store::channels {

namespace asio = boost::asio;

// No list: every channel; a list: those of its ids. By name either way; the
// first row that cannot be read fails the whole read.
asio::awaitable<std::expected<std::vector<Channel>, Error>> list_channels(
    pg::Executor db, std::optional<std::vector<ChannelId>> ids = std::nullopt);

// The row of `id` locked until the transaction ends, or nothing.
asio::awaitable<std::expected<std::optional<Channel>, Error>> lock_channel(pg::Executor tx,
                                                                           ChannelId id);

// What a write stores of a channel; `created_at` is used by the insert only.
struct ChannelFields {
    ChannelId id;
    std::string name;
    ChannelKind kind = ChannelKind::Webhook;
    bool on_by_default = false;
    pg::Json settings;
    std::optional<pg::Bytes> secrets;
    std::optional<std::string> title_template;
    std::optional<std::string> body_template;
    Instant created_at;
    Instant updated_at;
};

asio::awaitable<std::expected<void, Error>> insert_channel(pg::Executor tx,
                                                           const ChannelFields& fields);
asio::awaitable<std::expected<void, Error>> update_channel(pg::Executor tx,
                                                           const ChannelFields& fields);
asio::awaitable<std::expected<void, Error>> delete_channel(pg::Executor tx, ChannelId id);

// Each listed channel's newest delivery-log entry (latest time, then
// greatest id), in one read; a channel without one has no entry.
asio::awaitable<std::expected<std::unordered_map<ChannelId, Delivery>, Error>> last_deliveries(
    pg::Pool pool, std::vector<ChannelId> ids);

}  // namespace hub::fleet::notifications::store::channels
