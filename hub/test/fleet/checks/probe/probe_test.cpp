/*
 * Runs the general probe entry point on configurations that it must answer without touching the
 * network, because the type is handled elsewhere, a secret is missing or a value is out of range.
 * Each attempt gets its own runtime and a default environment, and the result is compared by
 * message and kind.
 */
#include "fleet/checks/probe/probe.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace hub::fleet::checks::probe {
namespace {

namespace cfg = config;

// block_on drives the probe to its end on a runtime that lives for this one call, so no work
// carries over between attempts.
ProbeResult attempt(cfg::CheckConfig config, std::string target = "198.51.100.2") {
    runtime::Runtime rt({.workers = 1});
    ProbeEnv env(targets::AddressPolicy{}, clock::Instant{});
    return rt.block_on(probe(std::move(target), std::move(config), std::move(env), nullptr));
}

// Types whose work the frame cannot do answer at once, without traffic (the
// target is an address no test host holds).
TEST(Probe, TypesRunElsewhereAnswerTheirFixedFailure) {
    // Only the OID is set, so the row for this type stops at the missing secret.
    cfg::SnmpConfig snmp;
    snmp.oid = "1.3.6.1.2.1.1.5.0";
    const struct {
        cfg::Variant config;
        std::string_view message;
        ResultKind kind;
    } cases[] = {
        {cfg::Push{}, "this check type is not probed by the hub", ResultKind::Plain},
        {cfg::Group{}, "this check type is not probed by the hub", ResultKind::Plain},
        {cfg::Docker{.container = "web"}, "this check runs through the SSH link",
         ResultKind::Plain},
        {cfg::Systemd{.unit = "nginx.service"}, "this check runs through the SSH link",
         ResultKind::Plain},
        {snmp, "a secret of the configuration is missing", ResultKind::Plain},
        {cfg::DomainExpiry{.domain = "example.net"}, "this check reads RDAP through the scheduler",
         ResultKind::Undecided},
    };
    for (const auto& c : cases) {
        auto r = attempt(cfg::CheckConfig{c.config}, "203.0.113.9");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.kind, c.kind);
        // An address or a response time here would mean that the probe had gone as far as the
        // target.
        EXPECT_FALSE(r.address || r.response_time);
    }
}

TEST(Probe, InvalidConfigurationRunsNothing) {
    // Spelling out Variant on each entry gives the braced list one element type to loop over. The
    // entries fail on a port of 0, a timeout of 0 and a container name with a space.
    for (cfg::Variant bad :
         {cfg::Variant{cfg::Tcp{.port = 0}}, cfg::Variant{cfg::Icmp{.timeoutMs = 0}},
          cfg::Variant{cfg::Docker{.container = "no spaces"}}}) {
        auto r = attempt(cfg::CheckConfig{bad});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.kind, ResultKind::Plain);
        EXPECT_EQ(r.message, "the configuration is not valid");
        EXPECT_FALSE(r.address || r.response_time);
    }
}

}  // namespace
}  // namespace hub::fleet::checks::probe
