#pragma once

// What the container and unit readers see of a listing command's run: the
// standard output, the exit status and whether output past the kept amount
// was cut. Shared checks that both readers make first.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fleet/checks/probe/outcome.hpp"

namespace hub::fleet::checks::probe::listing {

struct Listing {
    std::string_view output;
    std::optional<std::uint32_t> exit_status;  // absent when the device sent none
    bool cut = false;
};

// Cut output, a missing or non-zero exit status, or output that is not
// UTF-8, in that order; nothing when the listing may be read.
std::optional<outcome::Failure> unusable(const Listing& listing);

}  // namespace hub::fleet::checks::probe::listing
