#pragma once

// The file systems of a POSIX "df -P" listing whose sizes count blocks of a
// given size (1 for "-B1", 1024 for "-k").

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent_core/readings/readings.hpp"

namespace agent_core::readings::df {

// In the listing's order; the header and any line without a capacity column
// ending in "%" are skipped, as is a count that overflows with the block
// size.
std::vector<Disk> disks(std::string_view output, std::uint64_t block_size);

}  // namespace agent_core::readings::df
