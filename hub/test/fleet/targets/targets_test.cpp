/*
 * Checks which addresses an address policy lets the hub reach, and how a host name or literal
 * turns into such addresses. The policy tests start with the refusals that hold under an empty
 * deny list, then add deny entries, the list used by the test hubs and the addresses of the
 * machine itself. The last two tests run asynchronous calls to their end on a one-worker runtime:
 * lookup yields addresses without judging them, and resolve_checked applies a policy and attaches
 * the port.
 */
#include "fleet/targets/targets.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "config.hpp"
#include "runtime/runtime.hpp"
#include "scalars.hpp"
#include "testing/egress.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::targets {
namespace {

// A literal that does not parse marks the test as failed but does not stop it: the caller goes on
// with a default IpAddr. When later checks fail oddly, look for this failure first.
IpAddr ip(const char* text) {
    auto a = scalars::parse_ip(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddr{});
}

AddressPolicy deny(std::initializer_list<std::pair<const char*, int>> nets) {
    std::vector<DenyNetwork> list;
    for (auto [a, p] : nets) {
        list.push_back({ip(a), p});
    }
    return AddressPolicy(std::move(list));
}

TEST(AddressPolicy, RefusesAndPermitsWithAnEmptyDenyList) {
    AddressPolicy policy;
    for (const char* refused :
         {"127.0.0.1", "127.255.0.9", "::1", "::", "0.0.0.0", "0.1.2.3", "169.254.169.254",
          "224.0.0.1", "255.255.255.255", "192.0.0.8", "100.100.100.100", "168.63.129.16",
          "fe80::1", "fec0::1", "ff02::1", "2001::1", "fd00:ec2::254",
          // the IPv6 forms of loopback
          "::ffff:127.0.0.1", "::127.0.0.1", "::ffff:0:127.0.0.1", "64:ff9b::127.0.0.1",
          "2002:7f00:1::",
          // the local-use NAT64 prefix, whatever it carries
          "64:ff9b:1::", "64:ff9b:1:a00:5:500::", "64:ff9b:1:808:8:800::"}) {
        EXPECT_FALSE(policy.permits(ip(refused))) << refused;
    }
    for (const char* permitted :
         {"10.0.0.5", "172.16.3.4", "192.168.1.1", "100.64.0.1", "8.8.8.8", "fd12:3456::1",
          "2001:db8::1", "fd00:ec2::253", "::ffff:10.0.0.5", "::10.0.0.5", "::ffff:0:10.0.0.5",
          "64:ff9b::10.0.0.5", "2002:a00:5::"}) {
        EXPECT_TRUE(policy.permits(ip(permitted))) << permitted;
    }
}

TEST(AddressPolicy, DenyListCatchesEmbeddedForms) {
    struct Case {
        AddressPolicy policy;
        const char* address;
        bool permitted;
    } cases[] = {
        {deny({{"10.0.0.0", 8}}), "10.1.2.3", false},
        {deny({{"10.0.0.0", 8}}), "::ffff:10.1.2.3", false},
        {deny({{"10.0.0.0", 8}}), "64:ff9b::10.1.2.3", false},
        {deny({{"10.0.0.0", 8}}), "2002:a01:203::", false},
        {deny({{"10.0.0.0", 8}}), "11.0.0.1", true},
        {deny({{"10.9.9.9", 8}}), "10.1.2.3", false},  // host bits in the entry
        {deny({{"fd00::", 8}}), "fd00::1", false},
        {deny({{"fd00::", 8}}), "10.0.0.5", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.policy.permits(ip(c.address)), c.permitted) << c.address;
    }
}

// The addresses `ip` lists for this host's interfaces, loopback and
// link-local left out (refused anyway), and the links of test hosts too,
// which tests running meanwhile make and remove.
std::vector<IpAddr> listed_addresses() {
    // The fourth field is address/prefix, and awk cuts it at the slash because ip() takes a bare
    // address.
    const auto listed = pelko::testing::run_command(
        "ip -o addr show scope global | awk '{ sub(\"/.*\", \"\", $4); print $4 }' | "
        "grep -v '^198\\.51\\.100\\.'");
    // The pipeline ends in grep, which exits with 1 when it lets no line through, so a host
    // without other global addresses fails here too.
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<IpAddr> out;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        out.push_back(ip(line.c_str()));
    }
    return out;
}

// The deny list the tests' hubs run with leaves them the test hosts'
// networks alone: nothing outside them is reached, in any form.
TEST(AddressPolicy, TheTestHubsDenyListLeavesThemTheTestHostsAlone) {
    auto networks = config::networks("PELKO_PROBE_DENY", pelko::testing::probe_deny());
    // Stops before the dereference below when the list does not parse.
    ASSERT_TRUE(networks.has_value());
    std::vector<DenyNetwork> list;
    for (const auto& n : *networks) {
        list.push_back({n.address, n.prefix});
    }
    const AddressPolicy policy(std::move(list));
    for (const char* permitted :
         {"198.51.100.2", "198.51.100.254", "2001:db8::2", "2001:db8:ffff:ffff::1"}) {
        EXPECT_TRUE(policy.permits(ip(permitted))) << permitted;
    }
    for (const char* refused :
         {"10.10.0.5", "10.255.255.53", "172.16.0.1", "192.168.1.20", "100.64.0.1", "8.8.8.8",
          "203.0.113.10", "198.51.99.255", "198.51.101.0", "199.0.0.1", "223.255.255.255",
          "2001:db7:ffff::1", "2001:db9::", "fd00::1", "2606:4700::1111", "::ffff:10.0.0.1",
          "::ffff:198.51.100.2", "64:ff9b::a00:1", "2002:a00:1::"}) {
        EXPECT_FALSE(policy.permits(ip(refused))) << refused;
    }
}

TEST(AddressPolicy, RefusesTheHostsOwnAddressesAsTheyCome) {
    PELKO_SKIP_UNLESS_ROOT();
    AddressPolicy policy;
    const auto before = listed_addresses();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(before.empty());
    // These calls also make the policy look at the host's addresses before the new link exists.
    // Creating the device earlier would no longer show that the same policy object notices later
    // changes.
    for (const auto& a : before) {
        EXPECT_FALSE(policy.permits(a)) << a.to_string();
    }
    // A link made after the policy first looked: its side on this host is
    // one of the host's addresses, in every form, and the far side is not.
    pelko::testing::NetnsHost device;
    const std::string own = device.peer_address();
    // The prefixes are joined as text, which gives valid IPv6 only while own is a dotted IPv4
    // address.
    for (const std::string& form : {own, "::ffff:" + own, "64:ff9b::" + own}) {
        EXPECT_FALSE(policy.permits(ip(form.c_str()))) << form;
    }
    EXPECT_TRUE(policy.permits(ip(device.address().c_str())));
}

TEST(Lookup, LiteralsAndOverridesSkipTheResolver) {
    runtime::Runtime rt({.workers = 1});
    // The key is in lower case and the query below is PROBE.Example, so the match must ignore
    // case. An override with no addresses is an answer in itself and ends as Unresolved.
    Overrides overrides{{"probe.example", {ip("10.0.0.7"), ip("10.0.0.8")}}, {"empty.example", {}}};
    struct Case {
        const char* host;
        std::vector<const char*> want;  // empty: Unresolved
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1"}},  // refusing is the policy's job
        {"::1", {"::1"}},
        {"[::1]", {"::1"}},
        {"[10.0.0.1]", {}},
        {"[", {}},
        {"[::1", {}},
        {"PROBE.Example", {"10.0.0.7", "10.0.0.8"}},
        {"empty.example", {}},
    };
    for (const auto& c : cases) {
        auto r = rt.block_on(lookup(c.host, overrides));
        if (c.want.empty()) {
            ASSERT_FALSE(r) << c.host;
            EXPECT_EQ(r.error(), TargetError::Unresolved);
            continue;
        }
        ASSERT_TRUE(r) << c.host;
        std::vector<IpAddr> want;
        for (auto w : c.want) {
            want.push_back(ip(w));
        }
        // Compares whole vectors, so the order of the override's addresses counts as well.
        EXPECT_EQ(*r, want) << c.host;
    }
}

TEST(ResolveChecked, RefusesAHostWithARefusedAddressAndKeepsThePort) {
    runtime::Runtime rt({.workers = 1});
    auto literal = rt.block_on(resolve_checked("127.0.0.1", 443, AddressPolicy{}));
    ASSERT_FALSE(literal);
    EXPECT_EQ(literal.error(), TargetError::Refused);
    EXPECT_EQ(display(literal.error()), "the host resolves to an address the hub may not reach");

    // Through the system resolver: localhost names loopback only.
    auto named = rt.block_on(resolve_checked("localhost", 80, AddressPolicy{}));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), TargetError::Refused);

    // Port 0 is passed through like any other value and is not taken as missing.
    for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{8443}}) {
        auto ok = rt.block_on(resolve_checked("[2001:db8::5]", port, AddressPolicy{}));
        ASSERT_TRUE(ok);
        ASSERT_EQ(ok->size(), 1u);
        EXPECT_EQ(ok->front().port(), port);
        EXPECT_EQ(ok->front().address(), ip("2001:db8::5"));
    }
}

}  // namespace
}  // namespace hub::fleet::targets
