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
        auto a = parse_ip(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(print_ip(*a), c.printed) << c.text;
    }
}

TEST(IpAddr, RefusesPrefixesPortsBracketsAndZones) {
    for (const char* bad :
         {"10.0.0.1/32", "[::1]", "fe80::1%eth0", "10.0.0.1:80", "10.0.0", "", " 10.0.0.1"}) {
        EXPECT_FALSE(parse_ip(bad)) << bad;
    }
}

}  // namespace
}  // namespace hub::scalars
