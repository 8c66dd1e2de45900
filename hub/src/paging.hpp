#pragma once

// Where a page of a cursor-paged list ends and whether another follows: the
// `pageInfo` of every connection type. The cursor text belongs to the list
// that made it.

#include <optional>
#include <string>

#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::paging {

struct PageEnd {
    bool has_next_page = false;
    std::optional<std::string>
        end_cursor;  // what `after` takes for the next page; none without one
};

// Registers the object type "PageInfo" (once, whoever asks first) and gives
// the non-null type a connection's `pageInfo` field declares.
graphql::TypeRef register_page_end(graphql::SchemaBuilder& builder);

// The value a `pageInfo` resolver hands back.
graphql::Output output(PageEnd page);

}  // namespace hub::paging
