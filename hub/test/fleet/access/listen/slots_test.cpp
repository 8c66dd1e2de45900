#include "fleet/access/listen/slots.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using hub::fleet::access::listen::slots::Offer;
using hub::fleet::access::listen::slots::Refusal;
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

// Which offer a full pool gives, newcomer after newcomer: signed-out ones
// before signed-in ones; among them those of the address with the most
// such offers (what it holds without offering does not count), its oldest
// first; between addresses with as many, the oldest offer. Each taking
// changes what an address offers, and so the order.
TEST(Slots, GivesSignedOutOffersOfTheAddressOfferingMostFirst) {
    struct Held {
        const char* from;
        std::optional<Standing> offered;  // none: held, not offered
    };
    const struct {
        const char* what;
        std::vector<Held> held;              // taken and offered in this order
        std::vector<const char*> newcomers;  // each takes one, in turn
        std::string told;                    // the slots given up, by their place in `held`
    } cases[] = {
        {"the oldest, between addresses holding as many",
         {{"10.0.0.1", Standing::SignedOut}, {"10.0.0.2", Standing::SignedOut}},
         {"10.0.0.9", "10.0.0.9"},
         "0 1 "},
        {"the address offering the most, though its offer is younger",
         {{"10.0.0.1", Standing::SignedOut},
          {"10.0.0.2", Standing::SignedOut},
          {"10.0.0.2", Standing::SignedOut}},
         {"10.0.0.9"},
         "1 "},
        {"slots held but not offered do not count against their address",
         {{"10.0.0.1", Standing::SignedOut},
          {"10.0.0.2", std::nullopt},
          {"10.0.0.2", std::nullopt},
          {"10.0.0.2", Standing::SignedOut}},
         {"10.0.0.9"},
         "0 "},
        {"counts move: the address that gave one may no longer offer the most",
         {{"10.0.0.1", Standing::SignedOut},
          {"10.0.0.1", Standing::SignedOut},
          {"10.0.0.1", Standing::SignedOut},
          {"10.0.0.2", Standing::SignedOut},
          {"10.0.0.2", Standing::SignedOut}},
         {"10.0.0.9", "10.0.0.8", "10.0.0.7"},
         "0 1 3 "},
        {"signed-out before signed-in, whatever their addresses offer",
         {{"10.0.0.1", Standing::SignedIn},
          {"10.0.0.1", Standing::SignedIn},
          {"10.0.0.1", Standing::SignedIn},
          {"10.0.0.2", Standing::SignedOut}},
         {"10.0.0.9", "10.0.0.9"},
         "3 0 "},
        {"the newcomer's own address, when it offers the most",
         {{"10.0.0.1", Standing::SignedOut},
          {"10.0.0.2", Standing::SignedOut},
          {"10.0.0.2", Standing::SignedOut}},
         {"10.0.0.2", "10.0.0.2"},
         "1 0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pool = Slots::make(c.held.size(), c.held.size());
        std::string told;
        std::vector<Slot> slots;
        std::vector<Offer> offers;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            auto taken = pool->take(asio::ip::make_address(c.held[i].from));
            ASSERT_TRUE(taken);
            slots.push_back(std::move(*taken));
            if (c.held[i].offered) {
                offers.push_back(slots.back().offer([&told, i] { told += std::to_string(i) + " "; },
                                                    *c.held[i].offered));
            }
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
    EXPECT_EQ(pool->take(asio::ip::make_address("10.0.0.3")).error(), Refusal::Full);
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

}  // namespace
