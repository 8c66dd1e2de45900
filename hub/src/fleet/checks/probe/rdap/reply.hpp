#pragma once

// The expiration of a domain read from its RDAP record: the earliest
// "expiration" event with an RFC 3339 date.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "clock.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "json/value.hpp"

namespace hub::fleet::checks::probe::rdap::reply {

// An instant to the nanosecond over the whole range of RFC 3339 years,
// which a nanosecond clock does not span.
struct Stamp {
    outcome::Date second;
    std::uint32_t nanos = 0;

    friend bool operator==(const Stamp&, const Stamp&) = default;
    friend bool operator<(const Stamp& a, const Stamp& b) {
        return a.second < b.second || (a.second == b.second && a.nanos < b.nanos);
    }
    friend bool operator<=(const Stamp& a, const Stamp& b) { return !(b < a); }
};

Stamp stamp_of(clock::Instant at);

// "2030-01-02T03:04:05.5+01:00" in UTC; nothing without an offset or for
// any other text.
std::optional<Stamp> rfc3339(std::string_view text);

struct Unreadable {};

// The date of one event: an object whose "eventAction" is "expiration" in
// any case of ASCII and whose "eventDate" is a date-time with an offset.
std::optional<Stamp> expiration_date(const json::Value& event);

// The earliest expiration of the record, nothing when it names none;
// Unreadable when it is not a JSON object or its "events" is no array.
std::expected<std::optional<Stamp>, Unreadable> expiration(std::string_view bytes);

}  // namespace hub::fleet::checks::probe::rdap::reply
