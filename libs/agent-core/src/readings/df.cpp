/*
 * Parses the table printed by df into Disk records, with block counts scaled to bytes by the
 * caller's block size. A line that does not fit is skipped and the rest still count.
 */
#include "agent_core/readings/df.hpp"

#include <limits>
#include <string>

namespace agent_core::readings::df {

namespace {

std::optional<std::uint64_t> bytes(std::string_view field, std::uint64_t block_size) {
    auto blocks = text::unsigned_integer(field);
    if (!blocks) {
        return std::nullopt;
    }
    // Dividing the limit first detects overflow before the product could wrap; the zero test
    // guards the division.
    if (block_size != 0 && *blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
        return std::nullopt;
    }
    return *blocks * block_size;
}

}  // namespace

std::vector<Disk> disks(std::string_view output, std::uint64_t block_size) {
    std::vector<Disk> out;
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        const auto f = text::fields(*line);
        // A header with Use% as its fifth word gets past this test, but falls out below because
        // its size columns are not numbers.
        if (f.size() < 5 || !f[4].ends_with('%')) {
            continue;
        }
        // The mount point is everything after the capacity column, so that
        // one with spaces stays whole.
        const auto after = static_cast<std::size_t>(f[4].data() + f[4].size() - line->data());
        const auto mount = label(text::trim(line->substr(after)));
        if (!mount) {
            continue;
        }
        auto total = bytes(f[1], block_size);
        auto used = bytes(f[2], block_size);
        auto available = bytes(f[3], block_size);
        if (!total || !used || !available) {
            continue;
        }
        out.push_back(Disk{std::string(f[0]), std::string(*mount), *total, *used, *available});
    }
    return out;
}

}  // namespace agent_core::readings::df
