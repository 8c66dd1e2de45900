#include "fleet/access/listen/slots.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace asio = boost::asio;
using hub::fleet::access::listen::slots::Slot;
using hub::fleet::access::listen::slots::Slots;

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
    EXPECT_FALSE(pool->take(asio::ip::make_address("10.0.0.3"))) << "over the total";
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

}  // namespace
