/*
 * Feeds hand-built status JSON to read_status and checks what is refused whole, what is dropped
 * alone, and how absent, null and zero values come out. peer() writes one node object, and
 * status() wraps it as Self and appends further members as raw text. The PeerRead tests put the
 * odd value into Self, because an unreadable Self fails the whole read and so shows in the result.
 * The Shown test checks separately how text is stripped and cut for display.
 */
#include "fleet/vpn/peers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scalars.hpp"

namespace hub::fleet::vpn::peers {
namespace {

// `extra` lands after the last member, so it must bring its own leading comma. An empty `host`
// leaves HostName out, which makes the object unreadable.
std::string peer(std::string extra = "", std::string host = R"("HostName":"h",)") {
    return R"({"PublicKey":"nodekey:1",)" + host +
           R"("DNSName":"a.mesh.","OS":"linux","Online":true)" + extra + "}";
}

std::string status(std::string self, std::string rest = "") {
    return R"({"Self":)" + self + rest + "}";
}

TEST(StatusRead, ReadsSelfAndPeersAndDropsAnUnreadablePeerAlone) {
    // Peer b lacks HostName and is left out, so two of three remain. The unknown member Other must
    // not fail the read.
    auto s = read_status(status(peer(), R"(,"Peer":{"a":)" + peer() + R"(,"b":)" + peer("", "") +
                                            R"(,"c":)" + peer() + R"(},"Other":[1,2])"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->peers);
    EXPECT_EQ(s->peers->size(), 2u);
    EXPECT_TRUE(s->peers->contains("a") && s->peers->contains("c"));
    EXPECT_EQ(s->self_node.dns_name, "a.mesh.");
    EXPECT_FALSE(s->self_node.active);
    EXPECT_TRUE(s->self_node.tags.empty());
}

TEST(StatusRead, RefusesWhatIsNotAStatus) {
    const std::string cases[] = {
        R"({})",                                                               // no Self
        status(R"({"PublicKey":"k","HostName":"h","DNSName":"d","OS":"o"})"),  // no Online
        status(peer(), R"(,"Peer":[])"),             // Peer neither null nor object
        status(peer()) + "x",                        // bytes after the value
        status(peer(), R"(,"Peer":{"a":1,"a":2})"),  // a key twice
        "[]",
    };
    for (const auto& c : cases) {
        auto s = read_status(c);
        ASSERT_FALSE(s) << c;
        EXPECT_EQ(s.error().kind, Error::Kind::Unreadable) << c;
    }
}

TEST(StatusRead, NoPeerMapForNullOrAbsent) {
    for (const auto& rest : {std::string(), std::string(R"(,"Peer":null)")}) {
        auto s = read_status(status(peer(), rest));
        ASSERT_TRUE(s) << rest;
        EXPECT_FALSE(s->peers) << rest;
    }
}

TEST(PeerRead, AppliesTheRulesForAbsentNullAndZeroValues) {
    // Null is accepted for lists and times but not for Active or CurAddr. An address must come
    // without a prefix length, a route with one.
    struct Case {
        std::string extra;
        bool readable;
    } cases[] = {
        {R"(,"TailscaleIPs":null,"Tags":null,"PrimaryRoutes":null)", true},
        {R"(,"Active":null)", false},
        {R"(,"CurAddr":null)", false},
        {R"(,"TailscaleIPs":["100.64.0.1/32"])", false},
        {R"(,"PrimaryRoutes":["10.1.2.7"])", false},
        {R"(,"LastSeen":"yesterday")", false},
        {R"(,"LastSeen":null,"KeyExpiry":null)", true},
        {R"(,"Unknown":{"deep":[1]})", true},
    };
    for (const auto& c : cases) {
        auto v = read_status(status(peer(c.extra)));
        EXPECT_EQ(v.has_value(), c.readable) << c.extra;
    }
}

TEST(PeerRead, ZeroTimeIsNoneAndOffsetsAreTakenToUtc) {
    // The year 1 timestamp stands for no time at all. 12:00 at +02:00 becomes 10:00 UTC.
    auto s = read_status(status(peer(
        R"(,"LastSeen":"0001-01-01T00:00:00Z","KeyExpiry":"2026-03-01T12:00:00+02:00",)"
        R"("TailscaleIPs":["fd7a:115c:a1e0::1","100.64.0.7"],"PrimaryRoutes":["10.1.2.7/24"])")));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->self_node.last_seen);
    ASSERT_TRUE(s->self_node.key_expiry);
    EXPECT_EQ(scalars::date_time_text(*s->self_node.key_expiry), "2026-03-01T10:00:00+00:00");
    ASSERT_EQ(s->self_node.mesh_ips.size(), 2u);
    ASSERT_EQ(s->self_node.primary_routes.size(), 1u);
    EXPECT_EQ(s->self_node.primary_routes[0].to_string(), "10.1.2.7/24");  // as written
}

TEST(Shown, DropsHiddenCharactersCutsAndNeverGivesEmpty) {
    EXPECT_EQ(shown("\x01\x02\x7f", 63), "?");
    EXPECT_EQ(shown(std::string(70, 'n'), 63), std::string(63, 'n'));
    EXPECT_EQ(shown("a\u200bb", 63), "ab");
    // Even a limit of 0 gives the one-character placeholder.
    EXPECT_EQ(shown("x", 0), "?");
}

}  // namespace
}  // namespace hub::fleet::vpn::peers
