/*
 * Turns a check's stored expiry instants into whole days left, and narrows unsigned stored values
 * to signed 32 bits. The certificate and domain functions first decide from the check's config
 * type whether a figure applies, then share one day calculation. No figure comes back when the
 * type does not fit or no expiry is stored.
 */
#include "fleet/checks/model.hpp"

#include <algorithm>
#include <limits>

#include "url/url.hpp"

namespace hub::fleet::checks::model {

namespace {

bool is_https(const std::string& address) {
    auto u = url::parse(address);
    return u && u->scheme == "https";
}

std::optional<std::int32_t> left(const std::optional<pg::Timestamp>& expiry, Instant now) {
    if (!expiry) {
        return std::nullopt;
    }
    return days_until(*expiry, std::chrono::time_point_cast<std::chrono::microseconds>(now));
}

}  // namespace

std::int32_t days_until(pg::Timestamp expiry, pg::Timestamp now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Whole seconds toward zero, then days toward negative infinity.
    const std::int64_t secs = duration_cast<seconds>(expiry - now).count();
    constexpr std::int64_t day = 86400;
    std::int64_t days = secs / day;
    // Integer division truncates toward zero, so a negative remainder needs one more step down: -1
    // s gives 0, then -1, while exactly -86400 s stays at -1.
    if (secs % day != 0 && secs < 0) {
        --days;
    }
    days = std::clamp<std::int64_t>(days, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(days);
}

std::optional<std::int32_t> certificate_days_left(const Check& check, Instant now) {
    if (std::holds_alternative<config::Tls>(check.config.value)) {
        return left(check.cert_not_after, now);
    }
    if (const auto* http = std::get_if<config::HttpConfig>(&check.config.value)) {
        // A plain http address, or one that does not parse, shows no figure even if a certificate
        // expiry is stored.
        if (is_https(http->url)) {
            return left(check.cert_not_after, now);
        }
    }
    return std::nullopt;
}

std::optional<std::int32_t> domain_days_left(const Check& check, Instant now) {
    if (std::holds_alternative<config::DomainExpiry>(check.config.value)) {
        return left(check.domain_not_after, now);
    }
    return std::nullopt;
}

std::int32_t capped(std::uint32_t value) {
    // The minimum is taken while still unsigned, so 3000000000 becomes 2147483647 and not a
    // negative number.
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace hub::fleet::checks::model
