#pragma once

// Pages of the newest-first lists: opaque cursors naming one entry's place
// (its time and id), and cutting a read of `first + 1` rows into a page.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/events/model.hpp"
#include "pg/types.hpp"

namespace hub::fleet::events::page {

enum class CursorKind { Event, Audit };

struct CursorPlace {
    StoredTime at;
    pg::Uuid id;
    friend bool operator==(const CursorPlace&, const CursorPlace&) = default;
};

// "e1." or "a1.", the time in microseconds since 1970 (signed decimal), ".",
// and the id as 32 lower-case hexadecimal digits.
std::string encode_cursor(CursorKind kind, StoredTime at, const pg::Uuid& id);

// Only the exact form encode_cursor writes is accepted.
std::optional<CursorPlace> decode_cursor(CursorKind kind, std::string_view text);

template <class T>
struct Page {
    std::vector<T> items;
    bool has_more = false;
};

template <class T>
Page<T> split_page(std::vector<T> rows, std::size_t first) {
    Page<T> page;
    page.has_more = rows.size() > first;
    if (page.has_more) {
        rows.resize(first);
    }
    page.items = std::move(rows);
    return page;
}

}  // namespace hub::fleet::events::page
