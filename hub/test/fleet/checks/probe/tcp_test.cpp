/*
 * Tests the TCP probe against hosts in network namespaces that accept, refuse or silently drop a
 * connection. Names are resolved from a table in the environment, which fixes the order in which
 * the addresses are tried. The tests then check which address the result reports, which message a
 * failure carries, and that a denied address is reported as such. Both tests need root.
 */
#include "fleet/checks/probe/tcp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fleet/checks/probe/probe.hpp"
#include "runtime/runtime.hpp"
#include "scalars.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::probe {
namespace {

using pelko::testing::NetnsHost;

constexpr std::uint16_t open_port = 7070;
// Nothing here listens on this port, so a connection to it is refused at once.
constexpr std::uint16_t closed_port = 7071;

outcome::IpAddr ip(const std::string& text) {
    return scalars::parse_ip(text).value();
}

// A host that accepts on open_port and closes each connection.
void listen(NetnsHost& host) {
    host.spawn(fmt::format(
        "exec node -e \"require('net').createServer(s => s.end()).listen({}, '0.0.0.0')\"",
        open_port));
    ASSERT_TRUE(pelko::testing::wait_for_listener(host, open_port));
}

// The environment is taken by value, so one test can use the same names for several attempts
// although the probe consumes its copy.
ProbeResult attempt(ProbeEnv env, std::string target, std::uint16_t port,
                    std::uint32_t timeout_ms = 3000) {
    runtime::Runtime rt({.workers = 1});
    config::CheckConfig config{config::Tcp{.port = port, .timeoutMs = timeout_ms}};
    return rt.block_on(probe::probe(std::move(target), std::move(config), std::move(env), nullptr));
}

TEST(TcpProbe, ConnectsToTheFirstAddressThatAccepts) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost refusing;
    NetnsHost silent;
    NetnsHost open;
    listen(open);
    // The silent host drops what comes to the port instead of refusing it.
    auto drop = silent.run(fmt::format(
        "nft add table inet t && nft add chain inet t in '{{ type filter hook input priority 0; }}'"
        " && nft add rule inet t in tcp dport {} drop",
        open_port));
    // Nothing listens on the silent host, so without the drop rule it would refuse the connection
    // and the timeout row would test the wrong case.
    ASSERT_EQ(drop.status, 0) << drop.output;

    ProbeEnv env(targets::AddressPolicy{}, clock::Instant{});
    env.names = {{"refusing-first.test", {ip(refusing.address()), ip(open.address())}},
                 {"silent-first.test", {ip(silent.address()), ip(open.address())}}};

    auto pass = attempt(env, open.address(), open_port);
    EXPECT_TRUE(pass.ok) << pass.message.value_or("");
    EXPECT_EQ(pass.kind, ResultKind::Plain);
    EXPECT_FALSE(pass.message);
    EXPECT_TRUE(pass.response_time);
    EXPECT_EQ(pass.address, ip(open.address()));

    // The first address refuses, so the reported address proves that the probe went on to the
    // second.
    auto second = attempt(env, "refusing-first.test", open_port);
    EXPECT_TRUE(second.ok) << second.message.value_or("");
    EXPECT_EQ(second.address, ip(open.address()));

    // On closed_port both addresses of refusing-first.test refuse, so the name fails only after
    // the list is used up.
    const struct {
        std::string target;
        std::uint16_t port;
        std::string_view message;
    } failures[] = {
        {open.address(), closed_port, "the connection failed: connection refused"},
        {"refusing-first.test", closed_port, "the connection failed: connection refused"},
        // A first address that never answers uses up the whole limit.
        {"silent-first.test", open_port, "the check timed out"},
    };
    for (const auto& f : failures) {
        // One second instead of the default three keeps the row that must time out short.
        auto r = attempt(env, f.target, f.port, 1000);
        EXPECT_FALSE(r.ok) << f.target;
        EXPECT_EQ(r.message, f.message) << f.target;
        EXPECT_FALSE(r.address || r.response_time) << f.target;
    }
}

TEST(TcpProbe, ReportsADeniedAddress) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost open;
    listen(open);
    // A /32 denies just this one address. The host does accept on the port, so the failure comes
    // from the policy and not from the network.
    ProbeEnv env(targets::AddressPolicy({{ip(open.address()), 32}}), clock::Instant{});
    auto r = attempt(env, open.address(), open_port);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "the address is not permitted");
}

}  // namespace
}  // namespace hub::fleet::checks::probe
