#pragma once

// The order in which names read from GitHub are listed: by the name's full
// Unicode default lower-casing (in the root locale, never the process's,
// with the final sigma rule), compared code point by code point, then by the
// name itself. Lists make the key once per item and sort stably.

#include <string>
#include <string_view>

namespace provider_github::live::order {

// The name's full default lower-case mapping; invalid UTF-8 becomes U+FFFD.
std::string lowered(std::string_view name);

}  // namespace provider_github::live::order
