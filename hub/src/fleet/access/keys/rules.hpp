#pragma once

// The checks of a new API key: a plain name of 1 to 64 characters after
// trimming, and an expiry in the future at most twelve calendar months away.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "api_errors.hpp"
#include "fleet/access/actor.hpp"
#include "fleet/access/tokens.hpp"

namespace hub::fleet::access::keys {

using Instant = std::chrono::system_clock::time_point;

// The parsed GraphQL input `ApiKeyInput`.
struct ApiKeyInput {
    std::string name;
    AccessScope scope = AccessScope::Read;
    actor::MadeFor made_for = actor::MadeFor::User;
    Instant expires_at;
};

namespace rules {

inline constexpr std::size_t max_name_length = 64;

inline constexpr std::string_view name_hidden =
    "The name cannot contain control characters or invisible characters.";
inline constexpr std::string_view name_length = "The name must be 1 to 64 characters.";
inline constexpr std::string_view expiry_past = "Choose an expiry date in the future.";
inline constexpr std::string_view expiry_far = "Choose an expiry date at most one year from now.";

struct Draft {
    std::string name;  // trimmed
    tokens::Token token;
    Instant expires_at;
    AccessScope scope;
};

// Twelve calendar months after `now` at the same time of day, on the last
// day of the month when that day does not exist.
Instant latest_expiry(Instant now);

// Turns the 32 bytes into the key's token (overwriting them) and checks the
// input; every failing field is listed, the name first.
std::expected<Draft, std::vector<api_errors::FieldError>> draft(
    const ApiKeyInput& input, std::span<std::uint8_t, tokens::token_bytes> random, Instant now);

}  // namespace rules
}  // namespace hub::fleet::access::keys
