/*
 * Checks the network rules on plain values, with no database or clock: which addresses a list
 * permits, how IPv4-mapped forms are reduced, how long a loaded list stays fresh and how refusals
 * are thinned out before being recorded. Times are passed in as offsets from a fixed `t0`, so the
 * limits are tested to the exact second.
 */
#include "fleet/access/networks.hpp"

#include <gtest/gtest.h>

namespace hub::fleet::access::networks {
namespace {

using boost::asio::ip::make_address;

Network net(const char* address, int prefix) {
    return {make_address(address), prefix};
}

TEST(Networks, JudgesCanonicalAddresses) {
    struct Case {
        std::vector<Network> list;
        const char* address;
        bool permitted;
    };
    const Case cases[] = {
        {{net("100.64.0.0", 10)}, "100.64.1.2", true},
        {{net("100.64.0.0", 10)}, "::ffff:100.64.1.2", true},
        {{net("::ffff:100.64.0.0", 106)}, "100.64.1.2", true},
        {{net("::ffff:100.64.0.0", 106)}, "100.128.0.1", false},
        {{net("10.9.0.0", 16)}, "127.0.0.1", false},
        {{net("10.9.0.0", 16), net("127.0.0.0", 8)}, "127.0.0.1", true},
        {{net("fd00::", 8)}, "fd12::1", true},
        {{net("fd00::", 8)}, "10.0.0.1", false},
        {{net("0.0.0.0", 0)}, "203.0.113.9", true},
        {{}, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(permits(c.list, make_address(c.address)), c.permitted);
    }
    EXPECT_EQ(canonical(make_address("::ffff:100.64.1.2")), make_address("100.64.1.2"));
    // The mapping takes 96 of the 104 prefix bits, leaving 8. The next check shows host bits being
    // cleared.
    EXPECT_EQ(canonical_net(net("::ffff:10.0.0.0", 104)), net("10.0.0.0", 8));
    EXPECT_EQ(canonical_net(net("10.1.2.3", 8)), net("10.0.0.0", 8));
    EXPECT_TRUE(untrusted(make_address("172.16.5.9")));
    EXPECT_TRUE(untrusted(make_address("::ffff:172.31.255.255")));
    EXPECT_FALSE(untrusted(make_address("172.32.0.1")));
    EXPECT_TRUE(only_untrusted(net("172.16.0.0", 12)));
    EXPECT_TRUE(only_untrusted(net("172.20.0.0", 16)));
    EXPECT_FALSE(only_untrusted(net("172.0.0.0", 8)));
    EXPECT_FALSE(only_untrusted(net("10.0.0.0", 8)));
}

TEST(Networks, CacheIsFreshForThirtySecondsAndNeverFromTheFuture) {
    const Time t0{std::chrono::seconds(1'000'000)};
    Loaded loaded{std::make_shared<const std::vector<Network>>(), t0};
    EXPECT_TRUE(loaded.fresh_at(t0));
    EXPECT_TRUE(loaded.fresh_at(t0 + std::chrono::milliseconds(29'999)));
    EXPECT_FALSE(loaded.fresh_at(t0 + std::chrono::seconds(30)));
    // A load time later than the moment asked about, as after a clock set back, counts as stale.
    EXPECT_FALSE(loaded.fresh_at(t0 - std::chrono::seconds(1)));
}

TEST(Networks, RefusalsAreRecordedOncePerMinuteAndAtMostThirtyAddresses) {
    const Time t0{std::chrono::seconds(1'000'000)};
    Refusals book;
    auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
    auto addr = [](int i) { return make_address("10.0.0." + std::to_string(i)); };

    EXPECT_EQ(record_refusal(book, addr(1), at(0), "one").size(), 1u);
    EXPECT_EQ(record_refusal(book, addr(1), at(59), "again").size(), 0u);
    EXPECT_EQ(record_refusal(book, addr(1), at(60), "later"), std::vector<std::string>{"later"});

    Refusals flood;
    std::size_t written = 0;
    for (int i = 1; i <= 40; ++i) {
        // Integer division puts addresses 1 to 9 at second 0 and address 30 at second 3, so all
        // forty fall within one minute and meet the cap of 30.
        written += record_refusal(flood, addr(i), at(i / 10), "r").size();
    }
    EXPECT_EQ(written, 30u);
    // The 31st address was first suppressed at second 3: a minute later the
    // next refusal is recorded with the summary.
    EXPECT_EQ(record_refusal(flood, addr(200), at(62), "r").size(), 0u + 1u);
    // The summary waits for a full minute after the first suppression at second 3, so it comes at
    // 63 and not at 62. It reports 40 - 30 = 10 refusals.
    auto later = record_refusal(flood, addr(201), at(63), "r");
    EXPECT_EQ(later, (std::vector<std::string>{
                         "r",
                         "10 more refusals were not recorded: at most 30 are recorded a "
                         "minute."}));
}

}  // namespace
}  // namespace hub::fleet::access::networks
