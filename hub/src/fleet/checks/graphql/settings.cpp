/*
 * Narrows the signed numbers a client sends to the unsigned widths a check keeps, gathering one
 * field error for each number that does not fit.
 */
#include "fleet/checks/graphql/settings.hpp"

#include <limits>

namespace hub::fleet::checks::graphql::settings {

namespace {

constexpr std::string_view out_of_range = "This number is out of range.";

// An unset value passes through without an error. For retries, kept in 8 bits, 255 is held and 256
// is refused.
template <class Unsigned>
std::optional<Unsigned> held(const std::optional<std::int32_t>& sent, std::string_view field,
                             std::vector<FieldError>& errors) {
    if (!sent)
        return std::nullopt;
    // The sign test must come first: -1 cast to 32 bits is 4294967295, which a 32-bit target would
    // accept.
    if (*sent < 0 || static_cast<std::uint32_t>(*sent) > std::numeric_limits<Unsigned>::max()) {
        errors.push_back(FieldError::make(field, out_of_range));
        return std::nullopt;
    }
    return static_cast<Unsigned>(*sent);
}

}  // namespace

Settings RawSettings::convert(std::vector<FieldError>& errors) const {
    Settings out;
    out.intervalSeconds = held<std::uint32_t>(intervalSeconds, "intervalSeconds", errors);
    out.retries = held<std::uint8_t>(retries, "retries", errors);
    out.retryIntervalSeconds =
        held<std::uint32_t>(retryIntervalSeconds, "retryIntervalSeconds", errors);
    out.degradedThresholdMs =
        held<std::uint32_t>(degradedThresholdMs, "degradedThresholdMs", errors);
    return out;
}

}  // namespace hub::fleet::checks::graphql::settings
