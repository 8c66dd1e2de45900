/*
 * Checks the input of a new key and joins it with a fresh token into a Draft. It touches no
 * database and no clock: the caller passes in the time and the random bytes.
 */
#include "fleet/access/keys/rules.hpp"

#include "text.hpp"

namespace hub::fleet::access::keys::rules {

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "é" is the bytes c3 a9: c3
// counts, a9 does not, so the length is 1.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
            ++n;
        }
    }
    return n;
}

}  // namespace

Instant latest_expiry(Instant now) {
    using namespace std::chrono;
    auto day = floor<days>(now);
    auto time_of_day = now - day;
    year_month_day date{day};
    year_month_day next = date + months(12);
    // Happens for 29 February: 2028-02-29 plus twelve months is 2029-02-29, which does not exist,
    // so the limit becomes 2029-02-28.
    if (!next.ok()) {
        next = year_month_day_last(next.year(), month_day_last(next.month()));
    }
    return sys_days(next) + time_of_day;
}

std::expected<Draft, std::vector<api_errors::FieldError>> draft(
    const ApiKeyInput& input, std::span<std::uint8_t, tokens::token_bytes> random, Instant now) {
    // Made before the checks, so the caller's random bytes are overwritten even when the input is
    // refused.
    tokens::Token token = tokens::Token::from_random(random);
    std::vector<api_errors::FieldError> errors;
    std::string_view name = tokens::trim_white_space(input.name);
    if (!text::is_plain(name)) {
        errors.push_back(api_errors::FieldError::make("name", name_hidden));
    } else if (std::size_t n = code_points(name); n < 1 || n > max_name_length) {
        errors.push_back(api_errors::FieldError::make("name", name_length));
    }
    // An expiry equal to now is refused, one exactly at the limit passes.
    if (!(input.expires_at > now)) {
        errors.push_back(api_errors::FieldError::make("expiresAt", expiry_past));
    } else if (input.expires_at > latest_expiry(now)) {
        errors.push_back(api_errors::FieldError::make("expiresAt", expiry_far));
    }
    if (!errors.empty()) {
        // The token's own memory is overwritten as it goes.
        return std::unexpected(std::move(errors));
    }
    return Draft{std::string(name), std::move(token), input.expires_at, input.scope};
}

}  // namespace hub::fleet::access::keys::rules
