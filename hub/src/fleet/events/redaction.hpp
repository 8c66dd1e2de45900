#pragma once

// Removes secrets from structured values before anything is stored or
// logged. Keys decide: a value under a secret-named key becomes
// "[redacted]" (booleans stay: they only say whether something is there),
// everything under a credential holder does except descriptive metadata, and
// every string passes the free-text redaction.

#include <boost/json/value.hpp>

#include "fleet/events/redaction/names.hpp"
#include "fleet/events/redaction/text.hpp"

namespace hub::fleet::events::redaction {

inline constexpr std::string_view replacement = "[redacted]";

boost::json::value redact(boost::json::value value);

using text::redact_text;

}  // namespace hub::fleet::events::redaction
