// RFC 3339 times of the state files: written in UTC with the fraction's
// trailing zeros dropped, read with any offset and up to nine digits.

#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

#include "devices/devices.hpp"

namespace pelko::link::devices {

namespace {

// Reads exactly n decimal digits; a sign or a space fails it. The bounds are tested first, so a
// caller may pass a position past the end. The int holds nine digits at most, which every caller
// keeps to.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
    if (at + n > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string time_text(Time at) {
    // Rounding down keeps the fraction non-negative before 1970: half a second before the epoch
    // becomes second -1 plus 500000000 ns, where a truncating cast would leave a negative
    // fraction.
    auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - seconds).count();
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // The year always in four digits, as RFC 3339 and the reader want it
    // (strftime's %Y writes the year 7 as "7").
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string text = stamp;
    if (nanos != 0) {
        char fraction[16];
        // Padding to nine digits keeps the place value: 5 ns gives ".000000005". As nanos is not
        // zero, the loop below meets a nonzero digit before it could reach the point.
        std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
        std::string f = fraction;
        while (f.back() == '0') {
            f.pop_back();
        }
        text += f;
    }
    return text + "Z";
}

std::optional<Time> parse_time(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The order matters: the length test must come before the direct indexing. The shortest
    // accepted text, with a bare Z, has 20 characters.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    long long nanos = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        std::size_t n = at - start;
        // More than nine digits are refused, not cut off, and nine still fit the int below.
        if (n == 0 || n > 9) {
            return std::nullopt;
        }
        int part = 0;
        digits(text, start, n, part);
        nanos = part;
        // Scales the digits to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
        // giving 500000000.
        for (std::size_t i = n; i < 9; ++i) {
            nanos *= 10;
        }
    }
    int offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // Local time minus the offset is UTC: "+02:30" gives 9000 seconds, so 14:30 becomes 12:00.
        offset = (oh * 60 + om) * 60 * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Text left after the zone is refused. Second 60 passes for leap seconds and rolls over in the
    // sum, so 23:59:60 reads as the next midnight.
    if (at != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                     std::chrono::day(day)};
    // The day test above knows no month lengths; this one refuses February 30.
    if (!date.ok()) {
        return std::nullopt;
    }
    auto at_day = std::chrono::sys_days(date);
    // A time the clock's nanosecond count cannot hold (before 1678 or after
    // 2262) is not one this program meets; it would wrap around.
    const auto seconds = std::chrono::sys_seconds(at_day).time_since_epoch().count() +
                         hour * 3600LL + minute * 60LL + second - offset;
    // One second short of the maximum, so that a fraction of up to 999999999 ns still fits on top.
    constexpr long long limit = std::numeric_limits<Time::rep>::max() / 1'000'000'000LL - 1;
    if (seconds < -limit || seconds > limit) {
        return std::nullopt;
    }
    return Time(at_day) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) - std::chrono::seconds(offset) +
           std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace pelko::link::devices
