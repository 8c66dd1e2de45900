// SipHash-1-3 and the scroll search.

#include "screen/scrolling.hpp"

#include <cstring>

namespace gateway::screen {

namespace {

// Reduces each row to a 64-bit mark and searches for a vertical shift that explains most of the
// new rows. `row_marks` hashes rows with `siphash13`, and `scroll` compares the old and new marks
// by index, so both lists must cover the same area in the same order. A result is a likely shift,
// not an exact match of all rows.
inline std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
    // Both key halves are zero.
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;
    const std::size_t n = bytes.size();
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        std::memcpy(&m, bytes.data() + i, 8);  // little-endian machine
        v3 ^= m;
        round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the up to seven leftover bytes fill the bits
    // below. For 11 bytes that is 11 in the top byte and three bytes in bits 0 to 23.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
    for (std::size_t i = 0; i < n % 8; ++i) {
        last |= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
    }
    v3 ^= last;
    round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::vector<std::uint64_t> row_marks(const std::vector<std::span<const std::uint8_t>>& rows) {
    std::vector<std::uint64_t> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        out.push_back(siphash13(r));
    }
    return out;
}

std::optional<Scroll> scroll(std::span<const std::uint64_t> old_marks,
                             std::span<const std::uint64_t> new_marks) {
    const std::size_t n = old_marks.size();
    if (new_marks.size() != n || n < min_scroll_rows) {
        return std::nullopt;
    }
    std::size_t same = 0;
    for (std::size_t i = 0; i < n; ++i) {
        same += old_marks[i] == new_marks[i] ? 1 : 0;
    }
    if (same * 2 > n) {
        return std::nullopt;
    }
    std::size_t examined = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
        const std::size_t p = k * n / 4;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == p || old_marks[i] != new_marks[p]) {
                continue;
            }
            // The limit is shared by all three probes. Content with many equal rows, such as a
            // blank page, would otherwise cost a full count for each match.
            if (examined == max_scroll_candidates) {
                return std::nullopt;
            }
            ++examined;
            // Old row 30 matching probe 25 of 100 gives d = 5 and h = 95: old rows 5 to 99 are
            // compared with new rows 0 to 94.
            const std::size_t d = i > p ? i - p : p - i;
            const std::size_t h = n - d;
            const std::size_t l = i > p ? i - p : 0;
            const std::size_t o = p > i ? p - i : 0;
            std::size_t count = 0;
            for (std::size_t j = 0; j < h; ++j) {
                count += old_marks[l + j] == new_marks[o + j] ? 1 : 0;
            }
            // Three quarters of the overlap must agree: for h = 95, 72 rows are enough and 71
            // aren't.
            if (4 * count >= 3 * h) {
                return Scroll{l, o, h};
            }
        }
    }
    return std::nullopt;
}

}  // namespace gateway::screen
