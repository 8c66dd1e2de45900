#pragma once

// The rows of the notification tables as they are read, column by column by
// name, and their conversions into the area's records, which refuse stored
// words the hub does not know.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fleet/notifications/model.hpp"
#include "pg/rows.hpp"
#include "pg/types.hpp"

namespace hub::fleet::notifications::store::rows {

// The ten columns, in the order every channel read selects them.
inline constexpr std::string_view kChannelColumns =
    "id, name, kind, on_by_default, settings, secrets, title_template, body_template, created_at, "
    "updated_at";
inline constexpr std::string_view kDeliveryColumns =
    "id, channel_id, channel_name, kind, at, ok, reason, code";

struct ChannelRow {
    ChannelId id;
    std::string name;
    std::string kind;
    bool on_by_default = false;
    pg::Json settings;
    std::optional<pg::Bytes> secrets;
    std::optional<std::string> title_template;
    std::optional<std::string> body_template;
    pg::Timestamp created_at;
    pg::Timestamp updated_at;
    static std::expected<ChannelRow, Error> from_row(const pg::Row& row);
};

struct DeliveryRow {
    DeliveryId id;
    std::optional<ChannelId> channel_id;
    std::string channel_name;
    std::string kind;
    pg::Timestamp at;
    bool ok = false;
    std::optional<std::string> reason;
    std::optional<std::int32_t> code;
    static std::expected<DeliveryRow, Error> from_row(const pg::Row& row);
};

// Unreadable for a kind word outside the four.
std::expected<Channel, Error> channel_of(ChannelRow row);
// Unreadable for a kind or reason word the hub does not know.
std::expected<Delivery, Error> delivery_of(DeliveryRow row);

}  // namespace hub::fleet::notifications::store::rows
