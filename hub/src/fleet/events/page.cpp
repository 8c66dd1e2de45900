/*
 * Writes a list position as a cursor and reads it back, with a prefix that keeps event and audit
 * cursors apart. Decoding parses loosely, then encodes the result again and accepts the text only
 * if both are identical, so each place has exactly one valid cursor.
 */
#include "fleet/events/page.hpp"

#include <fmt/format.h>

#include <charconv>

namespace hub::fleet::events::page {

namespace {

std::string_view prefix(CursorKind kind) {
    return kind == CursorKind::Event ? "e1." : "a1.";
}

}  // namespace

// A time of 1.5 seconds after 1970 in the event list gives "e1.1500000." and then the id's digits;
// times before 1970 give a negative number.
std::string encode_cursor(CursorKind kind, StoredTime at, const pg::Uuid& id) {
    std::string hex;
    for (auto b : id.bytes) {
        hex += fmt::format("{:02x}", b);
    }
    return fmt::format("{}{}.{}", prefix(kind), at.time_since_epoch().count(), hex);
}

std::optional<CursorPlace> decode_cursor(CursorKind kind, std::string_view text) {
    auto p = prefix(kind);
    if (!text.starts_with(p) || text.size() == p.size()) {
        return std::nullopt;
    }
    auto rest = text.substr(p.size());
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    auto number = rest.substr(0, dot);
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        if (number.empty() || number.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t micros = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), micros);
    // Trailing characters, an empty number and a count beyond 64 bits all end here.
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) {
        return std::nullopt;
    }
    StoredTime at{std::chrono::microseconds(micros)};
    // Every signed 64-bit count of microseconds is a representable time here.
    auto id_text = rest.substr(dot + 1);
    std::optional<pg::Uuid> id;
    if (id_text.size() == 32) {
        // Puts the hyphens back in the 8-4-4-4-12 grouping before parsing.
        std::string hyphenated =
            fmt::format("{}-{}-{}-{}-{}", id_text.substr(0, 8), id_text.substr(8, 4),
                        id_text.substr(12, 4), id_text.substr(16, 4), id_text.substr(20));
        id = pg::Uuid::parse(hyphenated);
    } else {
        id = pg::Uuid::parse(id_text);
    }
    if (!id) {
        return std::nullopt;
    }
    // Refuses other spellings of the same place, such as upper-case digits, "007" for 7, "-0", a
    // leading plus or an id already hyphenated.
    if (encode_cursor(kind, at, *id) != text) {
        return std::nullopt;
    }
    return CursorPlace{at, *id};
}

}  // namespace hub::fleet::events::page
