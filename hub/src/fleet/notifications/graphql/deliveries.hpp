#pragma once

// The delivery log through the API: the query `deliveries`, newest first,
// of all channels or of one, paged by cursor. A cursor names a position
// only ("d1.", the entry's time in microseconds since 1970, ".", its id in
// 32 lower-case hex digits); it carries neither the filter nor the size.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/notifications/graphql/delivery.hpp"
#include "fleet/notifications/model.hpp"
#include "fleet/notifications/store/deliveries.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"
#include "paging.hpp"

namespace hub::fleet::notifications::graphql::deliveries {

using Resolved = std::expected<::graphql::Output, ::graphql::Error>;
using store::deliveries::Position;

inline constexpr std::int32_t kDefaultPage = 50;
inline constexpr std::int32_t kLargestPage = 200;

std::string encode_cursor(Instant at, DeliveryId id);
// Only the exact text `encode_cursor` writes for some position.
std::optional<Position> decode_cursor(std::string_view text);

struct DeliveriesArgs {
    std::int32_t first = kDefaultPage;
    std::optional<ChannelId> channel;
    std::optional<Position> after;
};

// Every argument judged on its own; the problems in the order `channelId`,
// `first`, `after`. An absent or null `first` is 50.
std::expected<DeliveriesArgs, std::vector<api_errors::FieldError>> deliveries_args(
    std::optional<std::string_view> channel_id, std::optional<std::int32_t> first,
    std::optional<std::string_view> after);

struct DeliveryEdge {
    std::string cursor;
    DeliveryNode node;
};

struct DeliveryConnection {
    std::vector<DeliveryEdge> edges;
    paging::PageEnd page;
    // The first `first` of at most `first` + 1 rows read, newest first.
    static DeliveryConnection of(std::vector<Delivery> rows, std::int32_t first);
};

// `DeliveryEdge` and `DeliveryConnection` with the shared `PageInfo`.
void register_types(::graphql::SchemaBuilder& builder);

boost::asio::awaitable<Resolved> query(const ::graphql::ResolveContext& ctx);

}  // namespace hub::fleet::notifications::graphql::deliveries
