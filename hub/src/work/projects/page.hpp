#pragma once

// A project's position in the projects list and the opaque cursor that
// carries it, and the page size check.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "work/projects/model.hpp"

namespace hub::work::projects::page {

// The rank a project without the ranked value takes: one above the
// smallest 64-bit value, so that a page read can negate every rank.
inline constexpr std::int64_t missing_rank = -9223372036854775807;
inline constexpr std::int32_t most_per_page = 200;

struct After {
    std::optional<std::int64_t> rank;  // none under NAME
    std::string sort_name;
    ProjectId id;
    friend bool operator==(const After&, const After&) = default;
};

// An input failure: its message and the input field it is about.
struct Refusal {
    std::string message;
    std::string field;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// "p1.", the sort name in hexadecimal, ".", the id, and "." with the rank.
std::string encode_cursor(const After& after);
std::expected<After, Refusal> decode_cursor(std::string_view text);

// 1 to 200.
std::expected<std::size_t, Refusal> page_size(std::int32_t first);

}  // namespace hub::work::projects::page
