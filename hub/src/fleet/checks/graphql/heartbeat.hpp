#pragma once

// The API's `Heartbeat` object and the heartbeat history of a check: pages
// newest first whose cursors ("h1." and the beat's time in microseconds
// since the epoch) name an instant only, bound neither to a check nor to a
// page size.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/checks/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"
#include "paging.hpp"
#include "pg/types.hpp"

namespace hub::fleet::checks::graphql::heartbeat {

inline constexpr std::int32_t kDefaultFirst = 100;
inline constexpr std::int32_t kMaxFirst = 500;
inline constexpr std::string_view kBadFirst = "Ask for between 1 and 500 items per page.";
inline constexpr std::string_view kBadCursor =
    "That page cursor is not valid. Start again from the first page.";

struct Page {
    std::uint32_t size = kDefaultFirst;
    std::optional<pg::Timestamp> after;
};

// `first` before `after`, both always checked.
std::expected<Page, std::vector<api_errors::FieldError>> paging(
    std::int32_t first, const std::optional<std::string>& after);

std::string cursor(pg::Timestamp at);
// The instant a cursor names, in the years 1970 to 9999; none for any other text.
std::optional<pg::Timestamp> decode_cursor(std::string_view text);

struct HeartbeatEdge {
    std::string cursor;
    model::Heartbeat node;
};

struct HeartbeatConnection {
    std::vector<HeartbeatEdge> edges;
    paging::PageEnd page;
};

// From at most size + 1 beats newest first: the first `size` as edges, and
// a next page exactly when there were more.
HeartbeatConnection connection(std::vector<model::Heartbeat> beats, std::uint32_t size);

::graphql::Output heartbeat_output(model::Heartbeat beat);
::graphql::Output connection_output(HeartbeatConnection page);

// `Heartbeat`, `HeartbeatEdge`, `HeartbeatConnection` and `PageInfo`.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::checks::graphql::heartbeat
