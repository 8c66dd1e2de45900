#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "fleet/access/listen/serve.hpp"

namespace hub::fleet::access::listen::serve {
namespace {

namespace asio = boost::asio;

// Which of `lanes` the placement chose.
std::size_t lane_of(const Placement& placed, const std::vector<asio::any_io_executor>& lanes) {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (placed.executor == lanes[i]) {
            return i;
        }
    }
    return lanes.size();
}

// Connections fill one lane to the fill before the next gets any; past all
// lanes' fill each goes where fewest are; a connection that ends makes room
// on its lane again.
TEST(LanePlacement, FillsALaneBeforeTheNextAndSpreadsWhatIsLeft) {
    asio::io_context listener;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::any_io_executor> lanes;
    for (int i = 0; i < 3; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        lanes.push_back(contexts.back()->get_executor());
    }
    auto serving = Serving::make([](http::Exchange&) { return http::Reply(http::Response()); },
                                 Gate{}, nullptr, serving_limits, {}, lanes);

    std::vector<Placement> held;
    std::vector<std::size_t> order;
    for (std::size_t n = 0; n < 3 * lane_fill + 4; ++n) {
        held.push_back(serving->place(listener.get_executor()));
        order.push_back(lane_of(held.back(), lanes));
    }
    for (std::size_t n = 0; n < 3 * lane_fill; ++n) {
        EXPECT_EQ(order[n], n / lane_fill) << "connection " << n;
    }
    // Past the fill: one more to each lane in turn, the fewest first.
    EXPECT_EQ((std::vector<std::size_t>(order.begin() + 3 * lane_fill, order.end())),
              (std::vector<std::size_t>{0, 1, 2, 0}));

    // Two of lane 1's connections end: the next two go there, below the fill.
    held.erase(held.begin() + lane_fill, held.begin() + lane_fill + 2);
    EXPECT_EQ(lane_of(serving->place(listener.get_executor()), lanes), 1u);
    // (That place went at once.) One that is kept takes the last room.
    held.push_back(serving->place(listener.get_executor()));
    EXPECT_EQ(lane_of(held.back(), lanes), 1u);
    // Full everywhere again (10, 8, 9): the lane holding fewest, then of
    // two holding as few (10, 9, 9) the first.
    for (int n = 0; n < 2; ++n) {
        held.push_back(serving->place(listener.get_executor()));
        EXPECT_EQ(lane_of(held.back(), lanes), 1u);
    }
    held.push_back(serving->place(listener.get_executor()));
    EXPECT_EQ(lane_of(held.back(), lanes), 2u);
}

// A connection may end after the serving state that placed it, whose last
// handle goes first at a stop: its place goes back to counts that are still
// there (the address sanitizer's run fails a write into freed counts).
TEST(LanePlacement, APlaceMayOutliveTheServingThatGaveIt) {
    asio::io_context listener;
    asio::io_context lane(1);
    auto serving = Serving::make([](http::Exchange&) { return http::Reply(http::Response()); },
                                 Gate{}, nullptr, serving_limits, {}, {lane.get_executor()});
    auto first = serving->place(listener.get_executor());
    auto second = serving->place(listener.get_executor());
    serving.reset();
    first = std::move(second);
}

// Without lanes every connection gets a strand of the listener's context.
TEST(LanePlacement, WithoutLanesEachConnectionGetsAStrandOfItsOwn) {
    asio::io_context listener;
    auto serving = Serving::make([](http::Exchange&) { return http::Reply(http::Response()); },
                                 Gate{}, nullptr, serving_limits);
    auto a = serving->place(listener.get_executor());
    auto b = serving->place(listener.get_executor());
    EXPECT_NE(a.executor, b.executor);
    EXPECT_NE(a.executor, asio::any_io_executor(listener.get_executor()));
}

}  // namespace
}  // namespace hub::fleet::access::listen::serve
