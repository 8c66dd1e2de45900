#include "fleet/checks/probe/icmp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fleet/checks/probe/probe.hpp"
#include "runtime/runtime.hpp"
#include "scalars.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::probe {
namespace {

using pelko::testing::NetnsHost;

constexpr const char* group_range = "/proc/sys/net/ipv4/ping_group_range";

std::string read_range() {
    std::ifstream in(group_range);
    std::string low, high;
    in >> low >> high;
    return low + " " + high;
}

void write_range(const std::string& range) {
    std::ofstream out(group_range);
    out << range << "\n";
}

// Lets every group open datagram ICMP sockets in the test's namespace, where
// the probe's socket opens, and puts the setting back afterwards.
class WidenedPingGroups {
  public:
    WidenedPingGroups() : saved_(read_range()) { write_range("0 2147483647"); }
    ~WidenedPingGroups() { write_range(saved_); }

  private:
    std::string saved_;
};

ProbeResult ping(const std::string& target, config::IpVersion version, std::uint32_t timeout_ms,
                 targets::Overrides names = {}) {
    runtime::Runtime rt({.workers = 1});
    ProbeEnv env(targets::AddressPolicy{}, clock::Instant{});
    env.names = std::move(names);
    config::CheckConfig config{config::Icmp{.timeoutMs = timeout_ms, .ipVersion = version}};
    return rt.block_on(probe::probe(target, std::move(config), std::move(env), nullptr));
}

// One test, so that no other test of this file changes the group range
// while it runs.
TEST(IcmpProbe, PingsTheFirstAddressAndMatchesItsOwnReply) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost normal;
    NetnsHost deaf;
    auto ignore = deaf.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=1");
    ASSERT_EQ(ignore.status, 0) << ignore.output;

    {
        // Nobody may open the socket: the kernel's own default.
        const std::string saved = read_range();
        write_range("1 0");
        auto r = ping(normal.address(), config::IpVersion::V4, 1000);
        write_range(saved);
        EXPECT_EQ(r.message, "the ICMP socket is unavailable: permission denied");
        EXPECT_FALSE(r.ok);
        // The hub's own fault leaves the device's status not known.
        EXPECT_EQ(r.kind, outcome::ResultKind::Undecided);
        EXPECT_FALSE(r.address);
    }

    WidenedPingGroups widened;
    const auto normal_ip = scalars::parse_ip(normal.address()).value();
    auto pass = ping("two.test", config::IpVersion::V4, 2000,
                     {{"two.test", {normal_ip, *scalars::parse_ip(deaf.address())}}});
    EXPECT_TRUE(pass.ok) << pass.message.value_or("");
    EXPECT_FALSE(pass.message);
    EXPECT_EQ(pass.address, normal_ip);
    EXPECT_TRUE(pass.response_time);

    const struct {
        std::string target;
        config::IpVersion version;
        std::string_view message;
    } failures[] = {
        {deaf.address(), config::IpVersion::V4, "no ICMP reply"},
        {normal.address(), config::IpVersion::V6,
         "the host has no address of the requested version"},
    };
    for (const auto& f : failures) {
        auto r = ping(f.target, f.version, 500);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, f.message);
        EXPECT_EQ(r.kind, outcome::ResultKind::Plain);
        EXPECT_FALSE(r.address || r.response_time);
    }
}

}  // namespace
}  // namespace hub::fleet::checks::probe
