#pragma once

// How every reply of a source is judged: the key refused, the source
// limiting requests until an instant, or nothing to say.

#include <cstdint>
#include <variant>

#include "clock.hpp"
#include "engine/sources/acquisition/transport.hpp"

namespace hub::engine::sources::acquisition::verdict {

struct Clear {
    friend bool operator==(Clear, Clear) = default;
};
struct KeyRefused {
    friend bool operator==(KeyRefused, KeyRefused) = default;
};
struct LimitedUntil {
    clock::Instant until;
    friend bool operator==(LimitedUntil, LimitedUntil) = default;
};

using ReplyVerdict = std::variant<Clear, KeyRefused, LimitedUntil>;

// The longest a limit is believed, and the wait when a limit names no end.
inline constexpr std::chrono::seconds longest_limit{86400};
inline constexpr std::chrono::seconds unnamed_limit{60};

ReplyVerdict judge(std::uint16_t status, const transport::Limits& limits, clock::Instant now);

}  // namespace hub::engine::sources::acquisition::verdict
