#pragma once

// The release list's pages: the cursor that names a position in the list
// (newest first: creation time, then id, both descending), its reading, and
// the cut of a read into one page. A cursor carries no page size, so a
// client may ask for the next page with another `first`. All pure.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/builds/model.hpp"

namespace hub::fleet::builds::page {

// A release's place in the list.
struct Position {
    Instant created_at{};
    ReleaseId id;

    friend bool operator==(const Position&, const Position&) = default;
};

// One page: at most `first` releases in list order, with their jobs, and
// whether the read found more beyond them.
struct ReleasePage {
    std::vector<Release> releases;
    bool more = false;
};

inline constexpr std::string_view kBadCursor = "That cursor is not valid.";

// "r1.", the creation time in whole microseconds since the epoch, ".", and
// the id as 32 lower-case hex digits.
std::string cursor(const Position& at);
std::string cursor(const Release& release);

// The position a cursor names, when the text is exactly what `cursor`
// writes and the time is one the database can hold; else the field error
// on "after".
std::expected<Position, api_errors::FieldError> position(std::string_view text);

// The first `first` releases, and whether more were read.
ReleasePage split(std::vector<Release> read, std::size_t first);

}  // namespace hub::fleet::builds::page
