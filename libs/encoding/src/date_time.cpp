/*
 * Reads a date-time with a zone into a UTC time point, at the system clock's precision or in
 * microseconds. Both public readers share read_parts, which checks the text and splits it into
 * whole seconds and a fraction, and in_range, which joins the two only when the result fits the
 * target clock. Malformed text and an instant out of range both come back as an empty optional.
 */
#include "encoding/date_time.hpp"

#include <cstdint>

namespace encoding {

namespace {

// Must pass before number() is called on the same text, since number() checks nothing; signs and
// spaces fail here.
bool digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Callers pass two or four digits, so the sum stays far below the limit of int.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

namespace {

// A date-time's whole seconds (years 0000 to 9999 fit) and its fraction.
struct Read {
    std::chrono::sys_seconds whole;
    // From 0 to 999999999 and counted forward from `whole`, also for instants before 1970.
    std::chrono::nanoseconds fraction;
};

// The length test comes first: 19 characters up to the seconds and at least one of zone make the
// fixed indexes valid.
std::optional<Read> read_parts(std::string_view s) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
        s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    std::string_view y = s.substr(0, 4), mo = s.substr(5, 2), d = s.substr(8, 2),
                     h = s.substr(11, 2), mi = s.substr(14, 2), se = s.substr(17, 2);
    if (!digits(y) || !digits(mo) || !digits(d) || !digits(h) || !digits(mi) || !digits(se)) {
        return std::nullopt;
    }
    std::size_t i = 19;
    nanoseconds fraction{0};
    if (i < s.size() && s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i;
        }
        std::size_t n = i - start;
        if (n == 0) {
            return std::nullopt;
        }
        std::int64_t ns = 0;
        // Always takes nine places, filling with zeros and dropping further digits: ".5" becomes
        // 500000000.
        for (std::size_t k = 0; k < 9; ++k) {
            ns = ns * 10 + (k < n ? s[start + k] - '0' : 0);
        }
        fraction = nanoseconds(ns);
    }
    std::string_view zone = s.substr(i);
    minutes offset{0};
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
               digits(zone.substr(1, 2)) && digits(zone.substr(4, 2))) {
        int oh = number(zone.substr(1, 2)), om = number(zone.substr(4, 2));
        if (oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = minutes(oh * 60 + om);
        if (zone[0] == '-') {
            offset = -offset;
        }
    } else {
        return std::nullopt;
    }
    year_month_day date{year(number(y)), month(unsigned(number(mo))), day(unsigned(number(d)))};
    int hh = number(h), mm = number(mi), ss = number(se);
    // ok() refuses days the month lacks, such as 30 February; a leap second written as 60 is
    // refused too.
    if (!date.ok() || hh > 23 || mm > 59 || ss > 59) {
        return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, hence subtracted: 12:00 at +02:00 is 10:00
    // UTC.
    const sys_seconds whole = sys_days(date) + hours(hh) + minutes(mm) + seconds(ss) - offset;
    return Read{whole, fraction};
}

// The instant in a clock of duration D, or nothing beyond that clock's
// range (a nanosecond clock ends in 1677 and 2262).
template <class D>
std::optional<std::chrono::sys_time<D>> in_range(const Read& r) {
    using namespace std::chrono;
    using Time = sys_time<D>;
    // The limits are cut to whole seconds and are themselves refused, so adding a fraction of less
    // than a second below cannot overflow.
    if (r.whole <= time_point_cast<seconds>(Time::min()) ||
        r.whole >= time_point_cast<seconds>(Time::max())) {
        return std::nullopt;
    }
    // Digits finer than D are cut, not rounded: 1234567 tenths of a microsecond become 123456
    // microseconds.
    return time_point_cast<D>(r.whole) + duration_cast<D>(r.fraction);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> read_date_time(std::string_view s) {
    auto r = read_parts(s);
    return r ? in_range<std::chrono::system_clock::duration>(*r) : std::nullopt;
}

// With a 64-bit count, microseconds cover every year that read_parts accepts, so dates past 2262
// can be read here.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> read_stored_date_time(
    std::string_view s) {
    auto r = read_parts(s);
    return r ? in_range<std::chrono::microseconds>(*r) : std::nullopt;
}

}  // namespace encoding
