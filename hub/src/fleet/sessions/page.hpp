#pragma once

// Pages of the session list, newest first, and their cursors: "s1." and the
// unpadded URL-safe base64 of the last session's start (big-endian
// microseconds since 1970) and id. A cursor holds only that position, so it
// continues any walk, whatever its filters and page size.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/sessions/model.hpp"

namespace hub::fleet::sessions::page {

inline constexpr std::string_view kBadCursor =
    "That page cursor is not valid. Start again from the first page.";

struct Page {
    std::vector<Session> sessions;
    bool has_next = false;
};

// Where a walk goes on: strictly after this session.
struct Position {
    StoredTime started_at;
    SessionId id;
    friend bool operator==(const Position&, const Position&) = default;
};

// The first `first` sessions, and whether more were fetched.
Page split_page(std::vector<Session> fetched, std::uint32_t first);

std::string encode_cursor(StoredTime started_at, SessionId id);
// The position, or the field error on "after".
std::expected<Position, api_errors::FieldError> decode_cursor(std::string_view cursor);

}  // namespace hub::fleet::sessions::page
