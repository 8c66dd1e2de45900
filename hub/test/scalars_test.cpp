/*
 * Pins down how the hub's scalar text forms are read and written: IP networks, IP addresses and
 * date-times. The tests mostly run tables of input and expected text through the parse and print
 * functions, naming the failing input in the message. Date-times come in two widths, one bounded
 * by the system clock's range and one in microseconds that covers years 0 to 9999. The last test
 * goes through the GraphQL scalar, which takes JSON values instead of raw text. The tests share no
 * state, so they can run in any order.
 */
#include "scalars.hpp"

#include <gtest/gtest.h>

namespace hub::scalars {
namespace {

TEST(Cidr, ReadsNetworksAndRefusesHostBitsAndBadSyntax) {
    struct Case {
        const char* text;
        const char* want;  // printed network, or the error's display text
        bool ok;
    } cases[] = {
        {"10.10.0.0/24", "10.10.0.0/24", true},
        {"0.0.0.0/0", "0.0.0.0/0", true},
        {"::/0", "::/0", true},
        {"2001:DB8::/32", "2001:db8::/32", true},
        {"10.10.0.7/24", "host bits are set; use 10.10.0.0/24", false},
        {"2001:db8::1/64", "host bits are set; use 2001:db8::/64", false},
        {"10.10.0.0", "not a network in CIDR form, for example 10.10.0.0/24", false},
        {"10.10.0.0/33", "not a network in CIDR form, for example 10.10.0.0/24", false},
        {"10.10.0.0/24 ", "not a network in CIDR form, for example 10.10.0.0/24", false},
        {"::/129", "not a network in CIDR form, for example 10.10.0.0/24", false},
        {"10.10.0.0/+4", "not a network in CIDR form, for example 10.10.0.0/24", false},
        {"010.10.0.0/24", "not a network in CIDR form, for example 10.10.0.0/24", false},
    };
    for (const auto& c : cases) {
        auto r = Cidr::parse(c.text);
        // This has to stop the test on a mismatch, because the next line reads either the value or
        // the error according to the expected outcome.
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        EXPECT_EQ(c.ok ? r->to_string() : display(r.error()), c.want) << c.text;
    }
}

TEST(IpAddr, PrintsIpv6InItsShortestStandardForm) {
    struct Case {
        const char* text;
        const char* printed;
    } cases[] = {
        {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // the longer zero run
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"::1.2.3.4", "::102:304"},  // only the mapped form keeps a dotted tail
        {"::", "::"},
        {"192.168.1.1", "192.168.1.1"},
    };
    for (const auto& c : cases) {
        // Parsing first shows that spelling does not survive: upper case, leading zeros and
        // written-out zero groups all come back in the one printed form.
        auto a = parse_ip(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(print_ip(*a), c.printed) << c.text;
    }
}

TEST(IpAddr, RefusesPrefixesPortsBracketsZonesAndNulBytes) {
    using namespace std::string_view_literals;
    for (std::string_view bad :
         {"10.0.0.1/32"sv, "[::1]"sv, "fe80::1%eth0"sv, "10.0.0.1:80"sv, "10.0.0"sv, ""sv,
          " 10.0.0.1"sv, "192.0.2.1\0"sv, "fe80::1\0\0junk"sv}) {
        EXPECT_FALSE(parse_ip(bad)) << bad;
    }
}

}  // namespace
}  // namespace hub::scalars

namespace hub::scalars {
namespace {

using namespace std::chrono;

// The fraction is written in groups of three digits: 120 ms gives .120, 1 us gives .000001 and 1
// ns gives .000000001. A whole second has no fraction.
TEST(DateTime, WritesUtcWithOnlyTheFractionDigitsNeeded) {
    const sys_days day = 2026y / 3 / 9;
    struct Case {
        system_clock::duration after_midnight;
        const char* text;
    } cases[] = {
        {hours(7) + minutes(5) + seconds(3), "2026-03-09T07:05:03+00:00"},
        {milliseconds(120), "2026-03-09T00:00:00.120+00:00"},
        {microseconds(1), "2026-03-09T00:00:00.000001+00:00"},
        {nanoseconds(999'999'999), "2026-03-09T00:00:00.999999999+00:00"},
        {hours(23) + minutes(59) + seconds(59) + nanoseconds(1),
         "2026-03-09T23:59:59.000000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(date_time_text(day + c.after_midnight), c.text);
    }
    EXPECT_EQ(date_time_text(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(DateTime, WritesStoredInstantsPastTheClocksRange) {
    // Certificates end in 9999; the clock's nanoseconds stop in 2262.
    const sys_time<microseconds> end =
        sys_days(9999y / 12 / 31) + hours(23) + minutes(59) + seconds(59) + microseconds(250);
    EXPECT_EQ(date_time_text(end), "9999-12-31T23:59:59.000250+00:00");
    EXPECT_EQ(date_time_text(sys_time<microseconds>(sys_days(2026y / 3 / 9))),
              "2026-03-09T00:00:00+00:00");
}

// The offset is subtracted to reach UTC: 14:30 at +02:30 and 07:00 at -05:00 are both 12:00.
// Digits past the ninth are dropped, so .1234567891 reads as 123456789 ns.
TEST(DateTime, ReadsOffsetsAsTheUtcInstantAndRefusesOtherForms) {
    const auto noon = sys_days(2026y / 3 / 9) + hours(12);
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> at;
    } cases[] = {
        {"2026-03-09T12:00:00Z", noon},
        {"2026-03-09t12:00:00z", noon},
        {"2026-03-09T12:00:00+00:00", noon},
        {"2026-03-09T14:30:00+02:30", noon},
        {"2026-03-09T07:00:00-05:00", noon},
        {"2026-03-09T12:00:00.5Z", noon + milliseconds(500)},
        {"2026-03-09T12:00:00.1234567891Z", noon + nanoseconds(123'456'789)},
        {"2026-03-09T12:00:00", std::nullopt},
        {"2026-03-09 12:00:00Z", std::nullopt},
        {"2026-03-09T12:00:00.Z", std::nullopt},
        {"2026-02-30T12:00:00Z", std::nullopt},
        {"2026-03-09T24:00:00Z", std::nullopt},
        {"2026-03-09T12:00:60Z", std::nullopt},
        {"2026-03-09T12:00:00+24:00", std::nullopt},
        {"2026-03-09T12:00:00+0200", std::nullopt},
        {"2026-03-09T12:00:00Z ", std::nullopt},
        {"", std::nullopt},
        // Beyond the nanosecond clock's range, which ends in 1677 and 2262.
        {"1012-06-01T12:15:00Z", std::nullopt},
        {"2300-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_date_time(c.text), c.at) << c.text;
    }
}

TEST(DateTime, ReadsStoredTimesFromYearZeroToYear9999ToTheMicrosecond) {
    EXPECT_EQ(read_stored_date_time("0000-01-01T00:00:00Z"),
              sys_time<microseconds>(sys_days(year(0) / 1 / 1)));
    // The seventh fraction digit is cut, not rounded. Rounding .9999999 up would carry the time
    // into year 10000.
    EXPECT_EQ(read_stored_date_time("9999-12-31T23:59:59.9999999Z"),
              sys_time<microseconds>(sys_days(year(10000) / 1 / 1)) - microseconds(1));
    EXPECT_EQ(read_stored_date_time("2026-03-09T12:00:00"), std::nullopt);
}

TEST(DateTime, TheScalarTakesOnlyDateTimesWithAnOffset) {
    auto type = date_time_type();
    EXPECT_EQ(type.name, "DateTime");
    EXPECT_TRUE(type.scalar.parse_value(boost::json::value("2026-03-09T12:00:00Z")).has_value());
    EXPECT_FALSE(type.scalar.parse_value(boost::json::value("2026-03-09T12:00:00")).has_value());
    // 1773057600 is the same noon in Unix seconds, yet a JSON number is refused.
    EXPECT_FALSE(type.scalar.parse_value(boost::json::value(1773057600)).has_value());
}

}  // namespace
}  // namespace hub::scalars
