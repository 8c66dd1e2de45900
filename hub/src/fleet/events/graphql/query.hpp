#pragma once

// The `events` and `audit` queries: newest-first pages of the event log and
// the audit trail for any signed-in caller but a builder token, and the
// `eventAdded` live feed off the bus.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/events/graphql/connection.hpp"
#include "fleet/events/model.hpp"
#include "fleet/events/page.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::events::graphql {

inline constexpr std::int32_t kDefaultPageSize = 100;
inline constexpr std::int32_t kMaxPageSize = 200;

struct PageRequest {
    std::uint32_t size = kDefaultPageSize;
    std::optional<page::CursorPlace> after;
};

// The paging arguments of one list, or the field problem of the first bad one.
std::expected<PageRequest, api_errors::FieldError> paging(page::CursorKind kind,
                                                          std::optional<std::int32_t> first,
                                                          std::optional<std::string_view> after);

struct EventsArgs {
    EventFilter filter;
    PageRequest page;
};

// The `events` arguments: the page problem first, then the device id's.
std::expected<EventsArgs, std::vector<api_errors::FieldError>> validate(
    const boost::json::value* filter, std::optional<std::int32_t> first,
    std::optional<std::string_view> after);

// `EventsQuery`: `events`, then `audit`.
struct Query {
    static void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);
};

}  // namespace hub::fleet::events::graphql
