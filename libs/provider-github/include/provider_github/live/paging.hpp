#pragma once

// Page numbers in GitHub's `Link` header.

#include <cstdint>
#include <optional>
#include <string_view>

namespace provider_github::live::paging {

// The page number (1 to 2^32 - 1) of the entry whose rel="relation" it is,
// the first such entry that names one; nothing when none does.
std::optional<std::uint32_t> related_page(std::string_view link, std::string_view relation);

}  // namespace provider_github::live::paging
