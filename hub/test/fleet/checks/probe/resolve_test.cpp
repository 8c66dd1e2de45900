/*
 * Drives allowed_addresses and resolve_checked to completion with block_on on a one-worker
 * runtime. Each test fills a ProbeEnv with an AddressPolicy of refused ranges and a table of
 * names, so the answers rest on that data. The first test checks filtering of single addresses,
 * the second checks refusal of a whole name and the pairing of addresses with a port.
 */
#include "fleet/checks/probe/resolve.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "scalars.hpp"

namespace hub::fleet::checks::probe::resolve {
namespace {

// An unparsable text marks the test as failed but still returns a default address, because
// ASSERT_TRUE cannot be used in a function that returns a value.
IpAddr ip(const char* text) {
    auto a = scalars::parse_ip(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddr{});
}

TEST(AllowedAddresses, FiltersByFamilyThenPolicyKeepingOrder) {
    runtime::Runtime rt({.workers = 1});
    ProbeEnv env(targets::AddressPolicy({{ip("198.51.100.0"), 28}, {ip("2001:db8:bad::"), 48}}),
                 clock::Instant{});
    env.names = {
        {"dual.test", {ip("198.51.100.66"), ip("2001:db8::7")}},
        {"denied.test", {ip("198.51.100.5")}},
        {"first-denied.test", {ip("198.51.100.6"), ip("198.51.100.70"), ip("198.51.100.71")}},
        {"v6-denied.test", {ip("198.51.100.66"), ip("2001:db8:bad::1")}},
        {"loopback.test", {ip("127.0.0.1"), ip("::1")}},
        {"nothing.test", {}},
    };
    using enum outcome::Reason;
    const struct {
        const char* target;
        Family family;
        std::vector<const char*> want;  // empty: the failure
        // Read only when want is empty.
        outcome::Reason failure = Unresolved;
    } cases[] = {
        {"[2001:db8::1]", Family::Any, {"2001:db8::1"}},
        {"2001:db8::1", Family::V6, {"2001:db8::1"}},
        {"198.51.100.66", Family::Any, {"198.51.100.66"}},
        {"dual.test", Family::V6, {"2001:db8::7"}},
        {"DUAL.test", Family::V4, {"198.51.100.66"}},
        {"dual.test", Family::Any, {"198.51.100.66", "2001:db8::7"}},
        {"denied.test", Family::Any, {}, NotPermitted},
        {"first-denied.test", Family::V4, {"198.51.100.70", "198.51.100.71"}},
        // The family is judged before the policy.
        {"v6-denied.test", Family::V6, {}, NotPermitted},
        {"denied.test", Family::V6, {}, NoAddress},
        {"198.51.100.66", Family::V6, {}, NoAddress},
        {"loopback.test", Family::Any, {}, NotPermitted},
        {"[::1]", Family::Any, {}, NotPermitted},
        {"nothing.test", Family::Any, {}, Unresolved},
    };
    for (const auto& c : cases) {
        auto got = rt.block_on(allowed_addresses(c.target, c.family, env));
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.target;
            EXPECT_EQ(got.error().reason(), c.failure) << c.target;
            continue;
        }
        ASSERT_TRUE(got) << c.target << ": " << got.error().text();
        std::vector<IpAddr> want;
        for (const char* w : c.want) {
            want.push_back(ip(w));
        }
        // Vector equality also pins the order in which the addresses were listed.
        EXPECT_EQ(*got, want) << c.target;
    }
}

TEST(ResolveChecked, RefusesTheWholeNameWhenAnyAddressIsRefused) {
    runtime::Runtime rt({.workers = 1});
    ProbeEnv env(targets::AddressPolicy({{ip("198.51.100.0"), 28}}), clock::Instant{});
    env.names = {{"mixed.test", {ip("198.51.100.70"), ip("198.51.100.6")}},
                 {"fine.test", {ip("198.51.100.70"), ip("2001:db8::7")}}};

    // The first address passes and only .6 falls in the /28, yet no partial list comes back.
    auto mixed = rt.block_on(resolve_checked("mixed.test", 443, env));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().reason(), outcome::Reason::NotPermitted);

    auto fine = rt.block_on(resolve_checked("fine.test", 8443, env));
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, (std::vector<targets::SocketAddr>{{ip("198.51.100.70"), 8443},
                                                       {ip("2001:db8::7"), 8443}}));
}

}  // namespace
}  // namespace hub::fleet::checks::probe::resolve
