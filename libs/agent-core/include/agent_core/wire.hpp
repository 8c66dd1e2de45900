#pragma once

// What the hub and a metrics agent agree on outside the push body: the
// refusal codes with their HTTP statuses, the one time form of agent bodies
// ("wire time"), the rule for a device name sent to an agent, and device ids
// as text.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent_core::wire {

// In this order, which is the code's index.
enum class RefusalCode : std::uint8_t {
    Malformed,
    TokenRefused,
    EnrolmentRefused,
    WrongDevice,
    TooLarge,
    OutOfRange,
    Unavailable,
};

// "MALFORMED", "TOKEN_REFUSED", ...: the text of the refusal body.
std::string_view name(RefusalCode code);
// 400, 401, 401, 403, 413, 422, 503.
unsigned status(RefusalCode code);
// {"error":"CODE"}, compact.
std::string refusal_body(RefusalCode code);

// An instant of an agent body: UTC, whole seconds.
using Instant = std::chrono::sys_seconds;

namespace times {

// Exactly YYYY-MM-DDTHH:MM:SSZ (20 bytes) naming a real date and time; no
// fraction, offset, lower-case letter or second 60.
std::optional<Instant> parse(std::string_view text);

// The instant in that form. Years outside 0000 to 9999 are written with
// their digits as they are; no instant the hub writes comes near them.
std::string serialize(Instant at);
// The same with the fraction of a second dropped, not rounded.
inline std::string serialize(std::chrono::system_clock::time_point at) {
    return serialize(std::chrono::floor<std::chrono::seconds>(at));
}

}  // namespace times

// 1 to 64 characters (scalar values), none a control character (below
// U+0020, U+007F to U+009F). The text must be UTF-8.
bool is_device_name(std::string_view text);

// A device's id: its 16 bytes.
using Uuid = std::array<std::uint8_t, 16>;

// The hyphenated 8-4-4-4-12 form or the 32 digits alone, in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// Hyphenated, lower case.
std::string print_uuid(const Uuid& id);

}  // namespace agent_core::wire
