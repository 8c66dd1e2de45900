#include "fleet/access/listen/slots.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using hub::fleet::access::listen::slots::browser_burst;
using hub::fleet::access::listen::slots::Offer;
using hub::fleet::access::listen::slots::Refusal;
using hub::fleet::access::listen::slots::shown_within;
using hub::fleet::access::listen::slots::Slot;
using hub::fleet::access::listen::slots::Slots;
using hub::fleet::access::listen::slots::Standing;

TEST(Slots, LimitsEachAddressAndTheTotal) {
    auto pool = Slots::make(5, 3);
    const auto a = asio::ip::make_address("10.0.0.1");
    const auto b = asio::ip::make_address("10.0.0.2");
    std::vector<Slot> held;
    for (int i = 0; i < 3; ++i) {
        auto s = pool->take(a);
        ASSERT_TRUE(s);
        held.push_back(std::move(*s));
    }
    EXPECT_FALSE(pool->take(a)) << "a fourth slot for one address";
    auto b1 = pool->take(b);
    auto b2 = pool->take(b);
    ASSERT_TRUE(b1 && b2);
    const auto over = pool->take(asio::ip::make_address("10.0.0.3"));
    ASSERT_FALSE(over) << "over the total";
    EXPECT_EQ(over.error(), Refusal::Full);
    EXPECT_EQ(pool->take(a).error(), Refusal::Address);
    held.pop_back();
    EXPECT_TRUE(pool->take(a)) << "a released slot is free again";
}

TEST(Slots, CountsAMappedAddressAsItsIpv4Form) {
    auto pool = Slots::make(10, 1);
    auto s = pool->take(asio::ip::make_address("192.0.2.7"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(pool->take(asio::ip::make_address("::ffff:192.0.2.7")));
    EXPECT_EQ(pool->held_by(asio::ip::make_address("::ffff:192.0.2.7")), 1u);
}

// A pool of the listener's counts an IPv6 client by its /64, as an IPv4
// client by its address: the addresses of one /64 share its limit, another
// /64 has its own, and an IPv4 address seen mapped is still itself. A
// pool counting whole addresses (the link's) keeps each apart.
TEST(Slots, CountsAnIpv6ClientByItsSlash64) {
    using hub::fleet::access::listen::slots::Counting;
    auto pool = Slots::make(100, 3, Counting::Network);
    std::vector<Slot> held;
    for (const char* from : {"2001:db8:5:6::1", "2001:db8:5:6::2", "2001:db8:5:6:ffff:1:2:3"}) {
        auto s = pool->take(asio::ip::make_address(from));
        ASSERT_TRUE(s) << from;
        held.push_back(std::move(*s));
    }
    const auto fourth = pool->take(asio::ip::make_address("2001:db8:5:6:8000::9"));
    ASSERT_FALSE(fourth) << "a fourth address of the same /64";
    EXPECT_EQ(fourth.error(), Refusal::Address);
    EXPECT_EQ(pool->held_by(asio::ip::make_address("2001:db8:5:6::77")), 3u);
    EXPECT_EQ(pool->addresses(), 1u);
    EXPECT_TRUE(pool->take(asio::ip::make_address("2001:db8:5:7::1"))) << "another /64";
    auto v4 = pool->take(asio::ip::make_address("192.0.2.7"));
    auto v4_next = pool->take(asio::ip::make_address("192.0.2.8"));
    ASSERT_TRUE(v4 && v4_next);
    EXPECT_EQ(pool->held_by(asio::ip::make_address("::ffff:192.0.2.7")), 1u);

    auto whole = Slots::make(100, 1);
    auto first = whole->take(asio::ip::make_address("fd50:454c:4b4f::1"));
    auto second = whole->take(asio::ip::make_address("fd50:454c:4b4f::2"));
    EXPECT_TRUE(first && second) << "two devices of one /64, each counted by its address";
}

TEST(Slots, ForgetsAnAddressWhenItsLastSlotGoes) {
    auto pool = Slots::make(10, 4);
    const auto a = asio::ip::make_address("fd50::1");
    {
        auto s1 = pool->take(a);
        auto s2 = pool->take(a);
        Slot moved = std::move(*s1);
        EXPECT_EQ(pool->in_use(), 2u);
    }
    EXPECT_EQ(pool->in_use(), 0u);
    EXPECT_EQ(pool->addresses(), 0u);
}

// A full pool gives the slot offered longest ago to the new connection:
// the count moves to the new address at once, the offering connection is
// told, and its own release later gives nothing back twice.
TEST(Slots, GivesTheOldestOfferToANewConnectionWhenFull) {
    auto pool = Slots::make(3, 2);
    const auto a = asio::ip::make_address("10.0.0.1");
    const auto b = asio::ip::make_address("10.0.0.2");
    std::string told;
    auto a1 = pool->take(a);
    auto a2 = pool->take(a);
    auto b1 = pool->take(b);
    ASSERT_TRUE(a1 && a2 && b1);
    Offer first = a1->offer([&told] { told += "a1 "; });
    Offer second = b1->offer([&told] { told += "b1 "; });
    EXPECT_EQ(pool->offered(), 2u);

    auto c1 = pool->take(asio::ip::make_address("10.0.0.3"));
    ASSERT_TRUE(c1) << "the oldest offer's slot";
    EXPECT_EQ(told, "a1 ");
    EXPECT_EQ(pool->in_use(), 3u);
    EXPECT_EQ(pool->held_by(a), 1u);
    EXPECT_EQ(pool->held_by(asio::ip::make_address("10.0.0.3")), 1u);

    auto d1 = pool->take(asio::ip::make_address("10.0.0.4"));
    ASSERT_TRUE(d1);
    EXPECT_EQ(told, "a1 b1 ");
    EXPECT_EQ(pool->offered(), 0u);
    const auto refused = pool->take(asio::ip::make_address("10.0.0.5"));
    ASSERT_FALSE(refused) << "full, and nothing offered";
    EXPECT_EQ(refused.error(), Refusal::Full);

    {
        Slot gone = std::move(*a1);
        Slot also = std::move(*b1);
    }
    EXPECT_EQ(pool->in_use(), 3u) << "given up slots were counted elsewhere already";
    EXPECT_EQ(pool->held_by(b), 0u);
    { Slot gone = std::move(*d1); }
    EXPECT_EQ(pool->in_use(), 2u);
    EXPECT_EQ(pool->addresses(), 2u);
}

// The pools' clock in these tests.
std::chrono::steady_clock::time_point test_now{};
std::chrono::steady_clock::time_point now_for_test() {
    return test_now;
}

hub::http::Credential credential(std::uint8_t id, bool limited = false,
                                 hub::http::Share share = hub::http::Share::ReadOnly) {
    hub::http::Credential c;
    c.id[0] = id;
    c.limited = limited;
    c.share = share;
    return c;
}

// Which offer a full pool gives, newcomer after newcomer: the oldest of the
// first rank that has one, in this order: signed-out offers of addresses
// nobody signed in from lately, signed-out offers of addresses somebody
// did with the operator's rights (until that is signed_in_lately ago),
// idle connections signed in
// with fewer rights than the operator's, the operator's own. How many an
// address holds counts only past a browser's burst: an offer made while its
// address held more gives way before every other signed-out one.
TEST(Slots, GivesTheOldestOfferOfTheFirstRankThatHasOne) {
    enum class Held { Offered, Heard, SignedIn, SignedInLimited, Kept, KeptLimited };
    struct Holder {
        const char* from;
        Held held;
    };
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::vector<Holder> held;            // taken in this order
        std::chrono::milliseconds after{0};  // the time that passes before they offer
        std::vector<const char*> newcomers;  // each takes one, in turn
        std::string told;                    // the slots given up, by their place in `held`
    };
    // `count` offers of one address, after `first`.
    const auto crowd_after = [](std::vector<Holder> first, const char* from,
                                std::size_t count = browser_burst + 1, Held held = Held::Offered) {
        for (std::size_t i = 0; i < count; ++i) {
            first.push_back({from, held});
        }
        return first;
    };
    const Case cases[] = {
        {"the oldest, however many another address offers",
         {{"10.0.0.1", Held::Offered}, {"10.0.0.2", Held::Offered}, {"10.0.0.2", Held::Offered}},
         0min,
         {"10.0.0.9", "10.0.0.8"},
         "0 1 "},
        {"the newcomer's own address's, when it is the oldest",
         {{"10.0.0.2", Held::Offered}, {"10.0.0.1", Held::Offered}},
         0min,
         {"10.0.0.2"},
         "0 "},
        {"signed-out before signed-in, whatever their age",
         {{"10.0.0.1", Held::SignedIn}, {"10.0.0.1", Held::SignedIn}, {"10.0.0.2", Held::Offered}},
         0min,
         {"10.0.0.9", "10.0.0.9"},
         "2 0 "},
        {"a stranger's before an older whole request of an address signed in from lately",
         {{"10.0.0.1", Held::Kept}, {"10.0.0.1", Held::Heard}, {"10.0.0.2", Held::Heard}},
         0min,
         {"10.0.0.9", "10.0.0.9"},
         "2 1 "},
        {"a new one of an address signed in from lately as the address's, too new to show more",
         {{"10.0.0.1", Held::Kept}, {"10.0.0.1", Held::Offered}, {"10.0.0.2", Held::Offered}},
         0min,
         {"10.0.0.9", "10.0.0.9"},
         "2 1 "},
        {"the oldest, when the one of an address signed in from lately sent nothing whole",
         {{"10.0.0.1", Held::Kept}, {"10.0.0.1", Held::Offered}, {"10.0.0.2", Held::Offered}},
         shown_within,
         {"10.0.0.9", "10.0.0.9"},
         "1 2 "},
        {"the oldest, when the address was signed in from only with fewer rights",
         {{"10.0.0.1", Held::KeptLimited},
          {"10.0.0.1", Held::Offered},
          {"10.0.0.2", Held::Offered}},
         0min,
         {"10.0.0.9", "10.0.0.9"},
         "1 2 "},
        {"the oldest again once the sign-in was signed_in_lately ago",
         {{"10.0.0.1", Held::Kept}, {"10.0.0.1", Held::Offered}, {"10.0.0.2", Held::Offered}},
         5min,
         {"10.0.0.9"},
         "1 "},
        {"fewer rights before the operator's, whatever their age",
         {{"10.0.0.1", Held::SignedIn},
          {"10.0.0.2", Held::SignedInLimited},
          {"10.0.0.3", Held::SignedIn}},
         0min,
         {"10.0.0.9", "10.0.0.9", "10.0.0.9"},
         "1 0 2 "},
        {"an address's past a browser's burst before an older stranger's",
         crowd_after({{"10.0.0.1", Held::Offered}}, "10.0.0.2"),
         0min,
         {"10.0.0.9", "10.0.0.9"},
         "1 2 "},
        {"the oldest, when an address holds a browser's burst and no more",
         crowd_after({{"10.0.0.1", Held::Offered}}, "10.0.0.2", browser_burst),
         0min,
         {"10.0.0.9"},
         "0 "},
        {"an address signed in from lately is no crowd, however many whole requests it holds",
         crowd_after({{"10.0.0.2", Held::Kept}, {"10.0.0.1", Held::Offered}}, "10.0.0.2",
                     browser_burst + 1, Held::Heard),
         0min,
         {"10.0.0.9", "10.0.0.9"},
         "1 2 "},
        {"but what sent nothing whole there, past a browser's burst, is a crowd's",
         crowd_after({{"10.0.0.2", Held::Kept}, {"10.0.0.1", Held::Offered}}, "10.0.0.2"),
         shown_within,
         {"10.0.0.9", "10.0.0.9"},
         "2 3 "},
        {"those that gave less before an older one that gave a whole request",
         {{"10.0.0.1", Held::Heard},
          {"10.0.0.2", Held::Offered},
          {"10.0.0.3", Held::Offered},
          {"10.0.0.4", Held::Heard}},
         0min,
         {"10.0.0.9", "10.0.0.9", "10.0.0.9"},
         "1 2 0 "},
        {"past half the pool, the oldest that gave more gives way as old as it is",
         {{"10.0.0.1", Held::Heard},
          {"10.0.0.2", Held::Heard},
          {"10.0.0.3", Held::Heard},
          {"10.0.0.4", Held::Offered}},
         0min,
         {"10.0.0.9", "10.0.0.9"},
         "0 3 "},
        {"what gave more before an address signed in from lately",
         {{"10.0.0.1", Held::Kept}, {"10.0.0.1", Held::Heard}, {"10.0.0.2", Held::Heard}},
         0min,
         {"10.0.0.9"},
         "2 "},
        {"a crowd's whole request as a crowd's",
         crowd_after({{"10.0.0.1", Held::Offered}}, "10.0.0.2", browser_burst + 1, Held::Heard),
         0min,
         {"10.0.0.9"},
         "1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_now = std::chrono::steady_clock::time_point{} + 24h;
        auto pool = Slots::make(c.held.size(), c.held.size(), {.now = &now_for_test});
        std::string told;
        std::vector<Slot> slots;
        for (const auto& h : c.held) {
            auto taken = pool->take(asio::ip::make_address(h.from));
            ASSERT_TRUE(taken);
            slots.push_back(std::move(*taken));
        }
        std::vector<Offer> offers;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const auto held = c.held[i].held;
            if (held != Held::Offered && held != Held::Heard) {
                ASSERT_EQ(slots[i].keep(credential(
                              static_cast<std::uint8_t>(i),
                              held == Held::SignedInLimited || held == Held::KeptLimited)),
                          hub::http::Keeping::Kept);
            }
        }
        test_now += c.after;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const auto held = c.held[i].held;
            if (held == Held::Kept || held == Held::KeptLimited) {
                continue;
            }
            offers.push_back(slots[i].offer([&told, i] { told += std::to_string(i) + " "; },
                                            held == Held::Offered ? Standing::SignedOut
                                            : held == Held::Heard ? Standing::Heard
                                                                  : Standing::SignedIn));
        }
        std::vector<Slot> newcomers;
        for (const char* from : c.newcomers) {
            auto taken = pool->take(asio::ip::make_address(from));
            ASSERT_TRUE(taken) << from;
            newcomers.push_back(std::move(*taken));
        }
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(pool->in_use(), c.held.size());
    }
}

// A pool that reads another's record of addresses signed in from lately
// (the handshake pool, the TCP pool's) ranks its offers by it: a
// stranger's handshake whose whole hello came gives way before an older
// one of an address the operator signed in from. A handshake there whose
// hello never came whole has no such standing, and goes as the oldest.
TEST(Slots, RanksByTheRecordOfThePoolItIsGiven) {
    using namespace std::chrono_literals;
    for (const auto standing : {Standing::Heard, Standing::SignedOut}) {
        SCOPED_TRACE(standing == Standing::Heard ? "whole hellos" : "half hellos");
        test_now = std::chrono::steady_clock::time_point{} + 24h;
        auto tcp = Slots::make(10, 10, {.now = &now_for_test});
        auto handshakes = Slots::make(2, 2, {.signers = tcp, .now = &now_for_test});
        const auto operator_address = asio::ip::make_address("10.0.0.1");
        auto signed_in = tcp->take(operator_address);
        ASSERT_TRUE(signed_in);
        ASSERT_EQ(signed_in->keep(credential(1)), hub::http::Keeping::Kept);
        EXPECT_TRUE(tcp->lately(operator_address));
        std::string told;
        auto mine = handshakes->take(operator_address);
        auto theirs = handshakes->take(asio::ip::make_address("10.0.0.2"));
        ASSERT_TRUE(mine && theirs);
        // Long enough for a person's hello to have come.
        test_now += shown_within;
        Offer mine_offered = mine->offer([&told] { told += "mine "; }, standing);
        Offer theirs_offered = theirs->offer([&told] { told += "theirs "; }, standing);
        auto newcomer = handshakes->take(asio::ip::make_address("10.0.0.3"));
        ASSERT_TRUE(newcomer);
        EXPECT_EQ(told, standing == Standing::Heard ? "theirs " : "mine ");
    }
}

// What one credential holds is bounded as what one address holds: past
// the bound its next connection is not kept (its offer stands), another
// credential is, the log is told once when the bound is reached, and a
// slot that goes gives its credential room again. A connection signed in
// again with the same credential counts once.
TEST(Slots, BoundsWhatOneCredentialHolds) {
    std::vector<std::uint8_t> reached;
    auto pool = Slots::make(100, 3, {.crowded = [&reached](const hub::http::Credential& c) {
                                reached.push_back(c.id[0]);
                            }});
    std::vector<Slot> slots;
    for (int i = 0; i < 6; ++i) {
        auto taken = pool->take(asio::ip::make_address("10.0.0." + std::to_string(i + 1)));
        ASSERT_TRUE(taken);
        slots.push_back(std::move(*taken));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slots[i].keep(credential(7)), hub::http::Keeping::Kept) << i;
    }
    EXPECT_EQ(slots[0].keep(credential(7)), hub::http::Keeping::Kept) << "signed in again";
    EXPECT_EQ(reached, std::vector<std::uint8_t>{7});
    Offer offer = slots[3].offer([] {});
    EXPECT_EQ(slots[3].keep(credential(7)), hub::http::Keeping::Crowded);
    EXPECT_EQ(pool->offered(), 1u) << "its offer stands";
    EXPECT_EQ(pool->held_as(credential(7)), 3u);
    EXPECT_EQ(slots[4].keep(credential(8, true)), hub::http::Keeping::Kept);
    slots.erase(slots.begin());
    EXPECT_EQ(pool->held_as(credential(7)), 2u);
    EXPECT_EQ(slots[2].keep(credential(7)), hub::http::Keeping::Kept) << "room again";
    EXPECT_EQ(reached, std::vector<std::uint8_t>{7}) << "told once";
}

// Credentials with fewer rights than the operator's hold at most a share
// of the pool for each kind (read-only keys, agents' keys, build
// computers' tokens), a third of half the pool, in slots that offer nothing
// (their sockets and requests): past its kind's share one is not kept, its
// offer standing, while the other kinds and the operator's credential are.
// The log is told once for each kind, and again once the kind held at most
// half its share since. A slot of theirs offered again between requests, or
// gone, leaves its kind room again; one that offers stays counted in no
// bound but its rank's.
TEST(Slots, KeepsAShareOfThePoolForEachKindOfCredentialWithFewerRights) {
    using hub::http::Keeping;
    using hub::http::Share;
    constexpr std::size_t total = 30;
    constexpr std::size_t share = total / 2 / hub::http::shares;
    static_assert(share == 5);
    std::vector<std::uint8_t> told;
    auto pool = Slots::make(total, total, {.reserved = [&told](const hub::http::Credential& c) {
                                told.push_back(c.id[0]);
                            }});
    std::vector<Slot> slots;
    std::vector<Offer> offers;
    for (std::size_t i = 0; i < total; ++i) {
        auto taken = pool->take(asio::ip::make_address("10.0.0." + std::to_string(i + 1)));
        ASSERT_TRUE(taken);
        slots.push_back(std::move(*taken));
        offers.push_back(slots.back().offer([] {}));
    }
    std::size_t next = 0;  // the next slot to sign in on
    const auto keep = [&](std::uint8_t id, Share kind) {
        offers[next].forget();
        return slots[next++].keep(credential(id, true, kind));
    };
    // Two read-only keys fill their kind's share.
    for (std::size_t i = 0; i < share; ++i) {
        ASSERT_EQ(keep(static_cast<std::uint8_t>(1 + i % 2), Share::ReadOnly), Keeping::Kept) << i;
    }
    EXPECT_EQ(pool->held_limited(Share::ReadOnly), share);
    const std::size_t refused = next;
    EXPECT_EQ(slots[next++].keep(credential(1, true)), Keeping::Reserved);
    EXPECT_EQ(slots[next++].keep(credential(3, true)), Keeping::Reserved)
        << "another read-only key";
    EXPECT_EQ(told, std::vector<std::uint8_t>{1}) << "told once";
    EXPECT_EQ(pool->offered(), total - share) << "their offers stand";
    EXPECT_EQ(pool->held_as(credential(3, true)), 0u);
    // The agents' and the build computers' keys are kept all the same, up
    // to their own shares.
    for (std::size_t i = 0; i < share; ++i) {
        ASSERT_EQ(keep(4, Share::Agent), Keeping::Kept) << i;
        ASSERT_EQ(keep(5, Share::Builder), Keeping::Kept) << i;
    }
    EXPECT_EQ(keep(6, Share::Agent), Keeping::Reserved);
    EXPECT_EQ(keep(7, Share::Builder), Keeping::Reserved);
    EXPECT_EQ(told, (std::vector<std::uint8_t>{1, 6, 7}));
    EXPECT_EQ(pool->held_limited(), 3 * share);
    // The operator's, past every kind's share.
    for (; next < total; ++next) {
        offers[next].forget();
        EXPECT_EQ(slots[next].keep(credential(9)), Keeping::Kept) << "the operator's";
    }
    // Between two requests the first key's slot is offered: room for one.
    Offer between = slots[0].offer({}, Standing::SignedIn);
    EXPECT_EQ(pool->held_limited(Share::ReadOnly), share - 1);
    offers[refused].forget();
    EXPECT_EQ(slots[refused].keep(credential(3, true)), Keeping::Kept);
    between.forget();
    EXPECT_EQ(slots[0].keep(credential(1, true)), Keeping::Reserved)
        << "its next request, the share held meanwhile";
    EXPECT_EQ(pool->held_limited(Share::ReadOnly), share);
    // Kept ones go: room again, told again only once at most half the
    // share was held.
    { Slot gone = std::move(slots[1]); }
    EXPECT_EQ(pool->held_limited(Share::ReadOnly), share - 1);
    EXPECT_EQ(slots[0].keep(credential(1, true)), Keeping::Kept);
    EXPECT_EQ(slots[refused + 1].keep(credential(3, true)), Keeping::Reserved);
    EXPECT_EQ(told, (std::vector<std::uint8_t>{1, 6, 7})) << "not freed to half its share";
    for (std::size_t i = 0; i < share - share / 2; ++i) {
        Slot gone = std::move(slots[i == 0 ? 0 : 1 + i]);
    }
    EXPECT_EQ(pool->held_limited(Share::ReadOnly), share / 2);
    for (std::size_t i = 0; i < share - share / 2; ++i) {
        auto taken = pool->take(asio::ip::make_address("10.0.1." + std::to_string(i + 1)));
        ASSERT_TRUE(taken);
        ASSERT_EQ(taken->keep(credential(8, true)), Keeping::Kept) << i;
        slots.push_back(std::move(*taken));
    }
    EXPECT_EQ(slots[refused + 1].keep(credential(3, true)), Keeping::Reserved);
    EXPECT_EQ(told, (std::vector<std::uint8_t>{1, 6, 7, 3})) << "filled again";
    offers.clear();
    slots.clear();
    EXPECT_EQ(pool->held_limited(), 0u);
}

// Credentials of every kind drawn at random, kept, offered between
// requests and gone in any order: no kind ever holds past its share, one
// is refused for its kind only when its kind holds its share, and the
// operator's is never refused so.
TEST(Slots, HoldsEachKindToItsShareWhateverTheOrder) {
    using hub::http::Keeping;
    using hub::http::Share;
    const auto seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    constexpr std::size_t total = 96;
    constexpr std::size_t share = total / 2 / hub::http::shares;
    auto pool = Slots::make(total, total);
    struct Held {
        std::optional<Slot> slot;
        Offer offer;
        bool signed_in = false;
    };
    std::vector<Held> held(total);
    std::size_t addresses = 0;
    for (int step = 0; step < 20000; ++step) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
        auto& h = held[random() % total];
        const int what = static_cast<int>(random() % 4);
        if (!h.slot) {
            const auto a = ++addresses;
            auto taken = pool->take(asio::ip::make_address("10." + std::to_string(a / 65536 % 256) +
                                                           "." + std::to_string(a / 256 % 256) +
                                                           "." + std::to_string(a % 256)));
            ASSERT_TRUE(taken);
            h.slot.emplace(std::move(*taken));
            h.offer = h.slot->offer([] {});
            h.signed_in = false;
        } else if (what == 0) {
            h.offer = {};
            h.slot.reset();
        } else if (what == 1 && h.signed_in) {
            h.offer = h.slot->offer({}, Standing::SignedIn);
        } else {
            // One of eight credentials of each kind, or the operator's.
            const auto kind = random() % (hub::http::shares + 1);
            const bool limited = kind < hub::http::shares;
            const auto c = credential(static_cast<std::uint8_t>(kind * 8 + random() % 8), limited,
                                      static_cast<Share>(limited ? kind : 0));
            const auto before = pool->held_limited(c.share);
            const auto kept = h.slot->keep(c);
            if (kept == Keeping::Kept) {
                h.offer.forget();
                h.signed_in = true;
            }
            if (kept == Keeping::Reserved) {
                ASSERT_TRUE(limited) << "the operator's";
                ASSERT_EQ(before, share) << "refused below its kind's share";
            }
        }
        std::size_t all = 0;
        for (std::size_t k = 0; k < hub::http::shares; ++k) {
            const auto kind_held = pool->held_limited(static_cast<Share>(k));
            ASSERT_LE(kind_held, share) << "kind " << k;
            all += kind_held;
        }
        ASSERT_LE(all, total / 2);
    }
}

// A connection whose slot went to a newer connection before its request
// was known to be signed in is spared through it, and counted again: an
// offer gives way for it, so that the table holds no more than its size;
// with none offered it is not spared.
TEST(Slots, CountsAConnectionSparedThroughItsRequest) {
    auto pool = Slots::make(2, 2);
    std::string told;
    auto a = pool->take(asio::ip::make_address("10.0.0.1"));
    auto b = pool->take(asio::ip::make_address("10.0.0.2"));
    ASSERT_TRUE(a && b);
    Offer a_offer = a->offer([&told] { told += "a "; });
    Offer b_offer = b->offer([&told] { told += "b "; });
    auto c = pool->take(asio::ip::make_address("10.0.0.3"));
    ASSERT_TRUE(c);
    EXPECT_EQ(told, "a ");
    a_offer.forget();
    EXPECT_EQ(a->keep(credential(1)), hub::http::Keeping::Kept);
    EXPECT_EQ(told, "a b ") << "b gave way for the spared one";
    EXPECT_EQ(pool->in_use(), 2u);
    EXPECT_EQ(pool->held_by(asio::ip::make_address("10.0.0.1")), 1u);
    EXPECT_EQ(pool->given_up(), 1u);
    Offer again = a->offer({}, Standing::SignedIn);
    EXPECT_TRUE(again) << "counted again, it offers again";

    auto d = pool->take(asio::ip::make_address("10.0.0.4"));
    ASSERT_TRUE(d) << "a's offer";
    EXPECT_EQ(told, "a b a ");
    EXPECT_EQ(a->keep(credential(1)), hub::http::Keeping::Gone) << "nothing offered";
    EXPECT_EQ(pool->in_use(), 2u);
    EXPECT_EQ(pool->held_as(credential(1)), 0u);
    { Slot gone = std::move(*a); }
    { Slot gone = std::move(*b); }
    EXPECT_EQ(pool->in_use(), 2u);
    EXPECT_EQ(pool->given_up(), 0u);

    // Room left once another went: counted again without anyone giving
    // way.
    Offer d_offer = d->offer([&told] { told += "d "; });
    auto e = pool->take(asio::ip::make_address("10.0.0.5"));
    ASSERT_TRUE(e);
    EXPECT_EQ(told, "a b a d ");
    { Slot gone = std::move(*c); }
    EXPECT_EQ(pool->in_use(), 1u);
    d_offer.forget();
    EXPECT_EQ(d->keep(credential(2)), hub::http::Keeping::Kept);
    EXPECT_EQ(told, "a b a d ");
    EXPECT_EQ(pool->in_use(), 2u);
    EXPECT_EQ(pool->given_up(), 0u);
}

// Slots given up stay held by their connections until those end; once as
// many wait for that as the pool has slots, a newcomer is refused instead
// of a socket more being opened, and is served again as they go.
TEST(Slots, RefusesNewcomersWhileTooManyGivenUpAreStillOpen) {
    auto pool = Slots::make(2, 10);
    std::vector<Slot> held;
    std::vector<Offer> offers;
    const auto take_and_offer = [&] {
        auto s = pool->take(asio::ip::make_address("10.0.0.1"));
        if (!s) {
            return false;
        }
        held.push_back(std::move(*s));
        offers.push_back(held.back().offer([] {}));
        return true;
    };
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(take_and_offer()) << i;
    }
    EXPECT_EQ(pool->given_up(), 2u);
    EXPECT_EQ(pool->in_use(), 2u);
    const auto refused = pool->take(asio::ip::make_address("10.0.0.2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Refusal::Closing) << "told apart from a table that is full";
    // One of those given up ends: room for one more.
    offers.erase(offers.begin());
    held.erase(held.begin());
    EXPECT_EQ(pool->given_up(), 1u);
    EXPECT_TRUE(take_and_offer());
    EXPECT_FALSE(pool->take(asio::ip::make_address("10.0.0.2")));
    // An address signed in from lately is not refused for them: its own
    // are few.
    offers.front().forget();
    ASSERT_EQ(held.front().keep(credential(1)), hub::http::Keeping::Kept);
    ASSERT_TRUE(pool->lately(asio::ip::make_address("10.0.0.1")));
    auto own = pool->take(asio::ip::make_address("10.0.0.1"));
    EXPECT_TRUE(own) << "an offer gave way for it";
}

// What bounds the sockets the hub holds counts sockets that are open: a
// slot given up stops counting among those its connection still holds the
// moment the connection's socket closes, though its work goes on, and is
// not counted twice when that work ends; it cannot be counted again as a
// spared one either. A closed slot that still counts stays counted.
TEST(Slots, StopsCountingAGivenUpSlotOnceItsSocketCloses) {
    auto pool = Slots::make(2, 10);
    const auto crowd = asio::ip::make_address("10.0.0.1");
    std::vector<Slot> held;
    std::vector<Offer> offers;
    const auto take_and_offer = [&] {
        auto s = pool->take(crowd);
        if (!s) {
            return false;
        }
        held.push_back(std::move(*s));
        offers.push_back(held.back().offer([] {}));
        return true;
    };
    // Two count, two gave way (0 and 1) and are still open.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(take_and_offer()) << i;
    }
    ASSERT_EQ(pool->given_up(), 2u);
    ASSERT_EQ(pool->take(asio::ip::make_address("10.0.0.2")).error(), Refusal::Closing);
    for (int i = 0; i < 2; ++i) {
        offers[i].forget();
        held[i].closed();
        held[i].closed();
    }
    EXPECT_EQ(pool->given_up(), 0u) << "each closed once, however often told";
    EXPECT_EQ(held[0].keep(credential(1)), hub::http::Keeping::Gone) << "closed, it is gone";
    EXPECT_EQ(pool->held_as(credential(1)), 0u);
    // Room again: 2 and 3 give way, 4 and 5 count.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(take_and_offer()) << "room again " << i;
    }
    EXPECT_EQ(pool->given_up(), 2u);
    held[4].closed();
    held[5].closed();
    EXPECT_EQ(pool->given_up(), 2u) << "slots that still count";
    EXPECT_EQ(pool->in_use(), 2u);
    held.erase(held.begin(), held.begin() + 2);
    EXPECT_EQ(pool->given_up(), 2u) << "their work ended: nothing counted twice";
    EXPECT_EQ(pool->in_use(), 2u);
    offers.clear();
    held.clear();
    EXPECT_EQ(pool->given_up(), 0u);
    EXPECT_EQ(pool->in_use(), 0u);
}

// A spared connection is not counted again past its address's limit: its
// address opened as many since as it may hold, and it ends.
TEST(Slots, CountsNoSparedConnectionPastItsAddressLimit) {
    auto pool = Slots::make(3, 2);
    const auto x = asio::ip::make_address("10.0.0.1");
    std::string told;
    auto a = pool->take(x);
    auto b = pool->take(x);
    auto z = pool->take(asio::ip::make_address("10.0.0.3"));
    ASSERT_TRUE(a && b && z);
    Offer a_offer = a->offer([&told] { told += "a "; });
    Offer z_offer = z->offer([&told] { told += "z "; });
    auto y = pool->take(asio::ip::make_address("10.0.0.2"));
    ASSERT_TRUE(y);
    Offer y_offer = y->offer([&told] { told += "y "; });
    auto c = pool->take(x);
    ASSERT_TRUE(c);
    EXPECT_EQ(told, "a z ");
    EXPECT_EQ(pool->held_by(x), 2u);
    a_offer.forget();
    EXPECT_EQ(a->keep(credential(1)), hub::http::Keeping::Gone);
    EXPECT_EQ(told, "a z ") << "nobody gave way for it";
    EXPECT_EQ(pool->held_by(x), 2u);
    EXPECT_EQ(pool->in_use(), 3u);
    EXPECT_EQ(pool->held_as(credential(1)), 0u);
}

// A slot that went to a newer connection cannot be offered again: its
// connection, spared through a signed-in request, learns so once the
// request is over.
TEST(Slots, OffersNothingOnceItsSlotWentToANewerConnection) {
    auto pool = Slots::make(1, 1);
    bool told = false;
    auto held = pool->take(asio::ip::make_address("10.0.0.1"));
    ASSERT_TRUE(held);
    Offer first = held->offer([&told] { told = true; });
    EXPECT_TRUE(first);
    auto newer = pool->take(asio::ip::make_address("10.0.0.2"));
    ASSERT_TRUE(newer);
    EXPECT_TRUE(told);
    EXPECT_FALSE(held->offer([] {}, Standing::SignedIn));
    EXPECT_EQ(pool->offered(), 0u);
    // Nothing offered, and the one that gave way still open besides.
    EXPECT_EQ(pool->take(asio::ip::make_address("10.0.0.3")).error(), Refusal::Closing);
}

// What no longer stands is never taken: an offer withdrawn, the slot of an
// offer released first, or an offer of an address at its own limit for
// that address.
TEST(Slots, TakesOnlyAStandingOfferAndKeepsTheAddressLimit) {
    const auto a = asio::ip::make_address("10.0.0.1");
    const auto b = asio::ip::make_address("10.0.0.2");
    const auto c = asio::ip::make_address("10.0.0.3");
    {
        SCOPED_TRACE("withdrawn");
        auto pool = Slots::make(1, 1);
        bool told = false;
        auto held = pool->take(a);
        ASSERT_TRUE(held);
        {
            Offer withdrawn = held->offer([&told] { told = true; });
        }
        EXPECT_EQ(pool->take(b).error(), Refusal::Full);
        EXPECT_FALSE(told);
    }
    {
        SCOPED_TRACE("released with its offer standing");
        auto pool = Slots::make(2, 2);
        bool told = false;
        auto offered = pool->take(a);
        auto other = pool->take(b);
        ASSERT_TRUE(offered && other);
        Offer standing = offered->offer([&told] { told = true; });
        { Slot gone = std::move(*offered); }
        auto free = pool->take(c);
        EXPECT_TRUE(free) << "a free slot";
        EXPECT_EQ(pool->take(c).error(), Refusal::Full);
        EXPECT_FALSE(told);
        EXPECT_EQ(pool->in_use(), 2u);
    }
    {
        SCOPED_TRACE("the address at its limit");
        auto pool = Slots::make(2, 1);
        bool told = false;
        auto mine = pool->take(a);
        auto theirs = pool->take(b);
        ASSERT_TRUE(mine && theirs);
        Offer standing = theirs->offer([&told] { told = true; });
        EXPECT_EQ(pool->take(a).error(), Refusal::Address);
        EXPECT_FALSE(told);
        auto elsewhere = pool->take(c);
        EXPECT_TRUE(elsewhere) << "the offer stood for another address";
        EXPECT_TRUE(told);
        EXPECT_EQ(pool->held_by(b), 0u);
    }
}

// In a pool that displaces, an address that holds its limit gives its
// newcomer the place of its own connection that gave least: an offer made
// signed out (nothing whole sent, between requests, an answer unread), the
// oldest first, before one between requests signed in with fewer rights
// than the operator's, before the operator's; never one being answered
// (heard) or in a signed-in request, nor another address's. Refused only
// when none of the address's can give way; a pool that does not displace
// refuses as before. The address never holds more than its limit.
TEST(Slots, GivesAFullAddressesNewcomerThePlaceOfItsConnectionThatGaveLeast) {
    enum class Held { Offered, Heard, SignedIn, SignedInLimited, Kept };
    struct Case {
        const char* what;
        std::vector<Held> held;  // from the address, taken and offered in this order
        std::string told;        // the one that gave way, by its place; empty for a refusal
        bool displaces = true;
    };
    const Case cases[] = {
        {"the oldest that sent nothing", {Held::Offered, Held::Offered, Held::Offered}, "0 "},
        {"one that sent nothing before an older one being answered",
         {Held::Heard, Held::Offered, Held::Offered},
         "1 "},
        {"signed out before signed in, whatever their age",
         {Held::SignedIn, Held::SignedInLimited, Held::Offered},
         "2 "},
        {"fewer rights before the operator's",
         {Held::SignedIn, Held::SignedInLimited, Held::Heard},
         "1 "},
        {"the oldest of the operator's", {Held::SignedIn, Held::SignedIn, Held::Heard}, "0 "},
        {"refused while every one is being answered", {Held::Heard, Held::Heard, Held::Heard}, ""},
        {"refused while every one is in a signed-in request or answered",
         {Held::Kept, Held::Heard, Held::Kept},
         ""},
        {"refused by a pool that does not displace",
         {Held::Offered, Held::Offered, Held::Offered},
         "",
         false},
    };
    for (const auto& c : cases) {
        for (const bool v6 : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (v6 ? ", IPv6 in one /64" : ""));
            auto pool =
                Slots::make(16, 3,
                            {.counting = hub::fleet::access::listen::slots::Counting::Network,
                             .displaces = c.displaces});
            const auto at = [v6](int k) {
                return asio::ip::make_address(v6 ? "2001:db8:0:1::" + std::to_string(k + 1)
                                                 : std::string("10.0.0.1"));
            };
            // Another address's offer, older than all: never the one to go.
            auto other = pool->take(asio::ip::make_address(v6 ? "2001:db8:0:2::1" : "10.0.0.2"));
            ASSERT_TRUE(other);
            std::string told;
            Offer other_offer = other->offer([&told] { told += "other "; });
            std::vector<Slot> slots;
            std::vector<Offer> offers;
            for (std::size_t i = 0; i < c.held.size(); ++i) {
                auto taken = pool->take(at(static_cast<int>(i)));
                ASSERT_TRUE(taken);
                slots.push_back(std::move(*taken));
                const auto held = c.held[i];
                if (held == Held::SignedIn || held == Held::SignedInLimited || held == Held::Kept) {
                    ASSERT_EQ(slots.back().keep(credential(static_cast<std::uint8_t>(i),
                                                           held == Held::SignedInLimited)),
                              hub::http::Keeping::Kept);
                }
                if (held == Held::Kept) {
                    continue;
                }
                offers.push_back(slots.back().offer([&told, i] { told += std::to_string(i) + " "; },
                                                    held == Held::Offered ? Standing::SignedOut
                                                    : held == Held::Heard ? Standing::Heard
                                                                          : Standing::SignedIn));
            }
            auto newcomer = pool->take(at(7));
            if (c.told.empty()) {
                ASSERT_FALSE(newcomer);
                EXPECT_EQ(newcomer.error(), Refusal::Address);
            } else {
                EXPECT_TRUE(newcomer);
            }
            EXPECT_EQ(told, c.told);
            EXPECT_EQ(pool->held_by(at(0)), 3u);
            EXPECT_EQ(pool->in_use(), 4u);
            EXPECT_EQ(pool->given_up(), c.told.empty() ? 0u : 1u);
        }
    }
}

// At a full address, a connection whose bytes wait unread in its socket
// (a person's request, come as it connected, that the hub has yet to
// read) is passed over for an older or younger one that sent nothing; the
// newcomer is refused when every one of them has bytes waiting.
TEST(Slots, PassesOverAConnectionWhoseBytesWaitUnread) {
    struct Pair {
        int fds[2] = {-1, -1};
        Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
        ~Pair() {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        void send() { EXPECT_EQ(::write(fds[1], "G", 1), 1); }
    };
    for (const bool younger_sent : {false, true}) {
        SCOPED_TRACE(younger_sent ? "both sent" : "the older one sent");
        auto pool = Slots::make(16, 2, {.displaces = true});
        const auto at = asio::ip::make_address("10.0.0.1");
        Pair older_socket;
        Pair younger_socket;
        older_socket.send();
        if (younger_sent) {
            younger_socket.send();
        }
        std::string told;
        auto older = pool->take(at);
        auto younger = pool->take(at);
        ASSERT_TRUE(older && younger);
        older->shows(older_socket.fds[0]);
        younger->shows(younger_socket.fds[0]);
        Offer older_offer = older->offer([&told] { told += "older "; });
        Offer younger_offer = younger->offer([&told] { told += "younger "; });
        auto newcomer = pool->take(at);
        EXPECT_EQ(static_cast<bool>(newcomer), !younger_sent);
        EXPECT_EQ(told, younger_sent ? "" : "younger ");
    }
}

// A full address's connections that send nothing give way to its
// newcomers one after another, the oldest first, a newcomer's own offer
// among them once it is the oldest; a newcomer that sent its request (and
// is answered) outlasts them all, however many come after it.
TEST(Slots, KeepsAFullAddressesNewcomerThatSentItsRequestBesideACrowdThatSendsNothing) {
    auto pool = Slots::make(1024, 64, {.displaces = true});
    const auto shared = asio::ip::make_address("192.0.2.1");
    struct Held {
        Slot slot;
        Offer offer;
        std::shared_ptr<bool> told = std::make_shared<bool>(false);
    };
    std::vector<Held> crowd;
    const auto come = [&](Standing standing) {
        auto taken = pool->take(shared);
        EXPECT_TRUE(taken);
        Held h{std::move(*taken), {}};
        h.offer = h.slot.offer([told = h.told] { *told = true; }, standing);
        return h;
    };
    for (int k = 0; k < 64; ++k) {
        crowd.push_back(come(Standing::SignedOut));
    }
    auto person = come(Standing::SignedOut);
    // Its request in, it is answered.
    person.offer = person.slot.offer({}, Standing::Heard);
    EXPECT_TRUE(*crowd[0].told);
    for (int k = 0; k < 1000; ++k) {
        crowd.push_back(come(Standing::SignedOut));
    }
    EXPECT_FALSE(*person.told);
    EXPECT_EQ(pool->held_by(shared), 64u);
    int given = 0;
    for (const auto& h : crowd) {
        given += *h.told ? 1 : 0;
    }
    EXPECT_EQ(given, 1001);
    // Between its requests it gives way as they do, in its turn.
    person.offer = person.slot.offer({}, Standing::SignedOut);
    for (int k = 0; k < 64; ++k) {
        crowd.push_back(come(Standing::SignedOut));
    }
    EXPECT_TRUE(*person.told);
}

// The clock of the pools that count stalls below.
std::chrono::steady_clock::time_point stall_clock{};
std::chrono::steady_clock::time_point stall_now() {
    return stall_clock;
}

// Past an address's limit, a newcomer that showed what a stalled one did
// not takes the place of the address's offer that stood longest, once it
// stood the pool's `stalled`: one made signed out before one made heard,
// the oldest first, never one withdrawn or signed in, and only of its own
// address (an IPv6 client's /64). The address never holds more than its
// limit; a plain take past it is refused as before.
TEST(Slots, GivesTheOfferThatStalledLongestToANewcomerOfItsAddress) {
    using namespace std::chrono_literals;
    auto pool = Slots::make(16, 3,
                            {.counting = hub::fleet::access::listen::slots::Counting::Network,
                             .stalled = 250ms,
                             .now = &stall_now});
    const auto at = [](const char* a) { return asio::ip::make_address(a); };
    stall_clock = std::chrono::steady_clock::time_point{} + 1h;
    const auto start = stall_clock;
    std::vector<Slot> held;
    std::vector<Offer> offers;
    std::vector<int> told(3, 0);
    // Offered signed out at 0 ms, heard at 100 ms, signed out at 200 ms.
    const Standing standings[] = {Standing::SignedOut, Standing::Heard, Standing::SignedOut};
    for (int i = 0; i < 3; ++i) {
        stall_clock = start + std::chrono::milliseconds(100 * i);
        auto s = pool->take(at(("2001:db8:1:2::" + std::to_string(i + 1)).c_str()));
        ASSERT_TRUE(s);
        held.push_back(std::move(*s));
        offers.push_back(held.back().offer([&told, i] { ++told[i]; }, standings[i]));
    }
    auto stranger = pool->take(at("2001:db8:1:3::1"));
    ASSERT_TRUE(stranger);
    Offer strangers = stranger->offer([] {}, Standing::SignedOut);
    EXPECT_EQ(pool->stalls_at(at("2001:db8:1:2::9")), start + 250ms);

    stall_clock = start + 249ms;
    EXPECT_EQ(pool->take_from_stalled(at("2001:db8:1:2::9")).error(), Refusal::Address)
        << "nothing stood long enough";
    stall_clock = start + 460ms;
    EXPECT_EQ(pool->take(at("2001:db8:1:2::9")).error(), Refusal::Address) << "a plain take";
    // The first stood 460 ms, the third 260, the heard one 360: the oldest
    // signed-out one goes, then the other, then the heard one.
    std::vector<Slot> newcomers;
    for (const auto& expected : {std::vector<int>{1, 0, 0}, std::vector<int>{1, 0, 1}}) {
        auto newcomer = pool->take_from_stalled(at("2001:db8:1:2::9"));
        ASSERT_TRUE(newcomer);
        newcomers.push_back(std::move(*newcomer));
        EXPECT_EQ(told, expected);
        EXPECT_EQ(pool->held_by(at("2001:db8:1:2::1")), 3u) << "the /64 holds its limit";
    }
    // A newcomer's offer just made stays; the heard one goes.
    bool newer_told = false;
    Offer newer = newcomers.front().offer([&newer_told] { newer_told = true; });
    auto newest = pool->take_from_stalled(at("2001:db8:1:2::9"));
    ASSERT_TRUE(newest);
    EXPECT_EQ(told, (std::vector<int>{1, 1, 1}));
    EXPECT_FALSE(newer_told);
    // Withdrawn, it stays however long it stood; so do slots that offer
    // nothing, and another /64's.
    newer = Offer();
    stall_clock = start + 10s;
    EXPECT_EQ(pool->take_from_stalled(at("2001:db8:1:2::9")).error(), Refusal::Address);
    EXPECT_FALSE(newer_told);
    EXPECT_FALSE(pool->stalls_at(at("2001:db8:1:2::9"))) << "none offered";
    EXPECT_EQ(pool->held_by(at("2001:db8:1:3::1")), 1u);
    // A pool that counts no stalls takes nothing in their stead.
    auto plain = Slots::make(16, 1);
    auto one = plain->take(at("10.0.0.1"));
    ASSERT_TRUE(one);
    Offer old = one->offer([] {}, Standing::SignedOut);
    EXPECT_EQ(plain->take_from_stalled(at("10.0.0.1")).error(), Refusal::Address);
}

// A full pool whose oldest offer is the only slot of the address asking
// takes that slot for the address itself: the address counts one slot, the
// one it now holds, and nothing once that goes too.
TEST(Slots, CountsAnAddressThatTakesItsOwnOffer) {
    auto pool = Slots::make(2, 2);
    const auto a = asio::ip::make_address("10.0.0.1");
    const auto b = asio::ip::make_address("10.0.0.2");
    bool told = false;
    auto first = pool->take(a);
    auto other = pool->take(b);
    ASSERT_TRUE(first && other);
    Offer offer = first->offer([&told] { told = true; });
    auto second = pool->take(a);
    ASSERT_TRUE(second) << "its own offer";
    EXPECT_TRUE(told);
    EXPECT_EQ(pool->held_by(a), 1u);
    EXPECT_EQ(pool->in_use(), 2u);
    EXPECT_EQ(pool->addresses(), 2u);
    { Slot gone = std::move(*first); }
    EXPECT_EQ(pool->held_by(a), 1u) << "the given-up slot gives nothing back";
    { Slot gone = std::move(*second); }
    EXPECT_EQ(pool->held_by(a), 0u);
    EXPECT_EQ(pool->addresses(), 1u);
    EXPECT_EQ(pool->in_use(), 1u);
}

// Connections that keep displacing each other, each ending once told (as
// the listener's do): the pool remembers no given-up slot past its
// connection's end, however many came and went.
TEST(Slots, ForgetsEachGivenUpSlotOnceItsConnectionEnds) {
    constexpr std::size_t total = 4;
    constexpr int churn = 2000;
    auto pool = Slots::make(total, total);
    struct Connection {
        Slot slot;
        Offer offer;
        bool told = false;
    };
    std::vector<std::unique_ptr<Connection>> open;
    for (int i = 0; i < churn; ++i) {
        const auto from = asio::ip::make_address("10.0.1." + std::to_string(i % 200));
        auto taken = pool->take(from);
        ASSERT_TRUE(taken) << i;
        auto c = std::make_unique<Connection>(Connection{std::move(*taken), Offer(), false});
        c->offer = c->slot.offer([told = &c->told] { *told = true; });
        std::erase_if(open, [](const auto& held) { return held->told; });
        open.push_back(std::move(c));
    }
    EXPECT_EQ(open.size(), total);
    EXPECT_EQ(pool->in_use(), total);
    EXPECT_EQ(pool->offered(), total);
    EXPECT_EQ(pool->given_up(), 0u);
    open.clear();
    EXPECT_EQ(pool->in_use(), 0u);
    EXPECT_EQ(pool->given_up(), 0u);
}

// Idle signed-out connections offer their slots again (without the lock,
// while the pool is not full) just as a newcomer finds every slot held and
// the pool begins to rank its offers: each offer made then is ranked all
// the same, so every one of them gives way to a newcomer in the end. An
// offer the ranking missed would stand unranked, never to be displaced,
// and a newcomer would be told the pool is full while it stands. The
// interleavings are drawn by many threads and a random delay before the
// newcomer (seed printed); a missed offer shows in a few hundred rounds.
TEST(Slots, RanksEveryOfferMadeAsThePoolFills) {
    constexpr std::size_t threads = 8;
    constexpr std::size_t per_thread = 4;
    constexpr std::size_t total = threads * per_thread;
    constexpr int rounds = 1000;
    const auto seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 draw(seed);
    struct Round {
        std::shared_ptr<Slots> pool;
        std::vector<Slot> held;
        std::vector<Offer> offers;
    };
    Round round;
    std::mutex told_mutex;
    std::vector<std::size_t> told;
    std::atomic<bool> go{false};
    std::barrier ready(static_cast<std::ptrdiff_t>(threads + 1));
    std::barrier offered(static_cast<std::ptrdiff_t>(threads + 1));
    std::atomic<bool> done{false};
    std::vector<std::thread> offering;
    for (std::size_t t = 0; t < threads; ++t) {
        offering.emplace_back([&, t] {
            while (true) {
                ready.arrive_and_wait();
                if (done) {
                    return;
                }
                while (!go.load()) {
                }
                // Each again with no give-up of its own: the path without
                // the lock while the pool does not rank.
                for (std::size_t i = t * per_thread; i < (t + 1) * per_thread; ++i) {
                    round.offers[i] = round.held[i].offer({});
                }
                offered.arrive_and_wait();
            }
        });
    }
    int failed_round = -1;
    std::string why;
    for (int r = 0; r < rounds && failed_round < 0; ++r) {
        round.offers.clear();
        round.held.clear();
        round.pool = Slots::make(total, total);
        told.clear();
        for (std::size_t i = 0; i < total; ++i) {
            auto s = round.pool->take(asio::ip::make_address("10.1.0." + std::to_string(i + 1)));
            ASSERT_TRUE(s);
            round.held.push_back(std::move(*s));
            // The first offer gives the slot its give-up (under the lock),
            // withdrawn at once: the offers raced below keep it.
            auto first = round.held.back().offer([&told, &told_mutex, i] {
                std::lock_guard lock(told_mutex);
                told.push_back(i);
            });
            round.offers.push_back(Offer());
        }
        go = false;
        ready.arrive_and_wait();
        const int delay = std::uniform_int_distribution<int>(0, 400)(draw);
        go = true;
        for (std::atomic<int> spin{0}; spin.fetch_add(1, std::memory_order_relaxed) < delay;) {
        }
        std::vector<Slot> newcomers;
        std::size_t taken = 0;
        auto newcomer = [&]() -> std::optional<Refusal> {
            const auto at = newcomers.size() + 1;
            auto s = round.pool->take(asio::ip::make_address("10.2." + std::to_string(at / 250) +
                                                             "." + std::to_string(at % 250 + 1)));
            if (!s) {
                return s.error();
            }
            ++taken;
            newcomers.push_back(std::move(*s));
            // What gave way closes at once: none is left counting among
            // those still open.
            std::lock_guard lock(told_mutex);
            for (const auto i : told) {
                round.held[i].closed();
            }
            return std::nullopt;
        };
        // Refused while nothing is offered yet, or given an offer made.
        (void)newcomer();
        offered.arrive_and_wait();
        // Now every slot not given way yet offers: each gives way in turn.
        while (taken < total) {
            if (const auto refused = newcomer(); refused == Refusal::Full) {
                failed_round = r;
                why = std::to_string(taken) + " of " + std::to_string(total) +
                      " offers gave way, then a newcomer was refused as full with " +
                      std::to_string(round.pool->offered()) + " offered";
                break;
            }
        }
    }
    done = true;
    ready.arrive_and_wait();
    for (auto& t : offering) {
        t.join();
    }
    EXPECT_EQ(failed_round, -1) << "round " << failed_round << " (seed " << seed << "): " << why;
}

}  // namespace
