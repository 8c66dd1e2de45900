#pragma once

// Detecting a scroll inside one written area from 64-bit marks of its rows
// (SipHash-1-3 with a zero key).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace gateway::screen {

struct Scroll {
    std::uint64_t from = 0;  // first row of the run in the old content
    std::uint64_t to = 0;    // first row of the same run in the new content
    std::uint64_t rows = 0;

    friend bool operator==(const Scroll&, const Scroll&) = default;
};

inline constexpr std::size_t min_scroll_rows = 48;
inline constexpr std::size_t max_scroll_candidates = 12;

std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

std::vector<std::uint64_t> row_marks(const std::vector<std::span<const std::uint8_t>>& rows);

std::optional<Scroll> scroll(std::span<const std::uint64_t> old_marks,
                             std::span<const std::uint64_t> new_marks);

}  // namespace gateway::screen
