#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// The threads one task ran on, from its start through timers, a hand-off to
// the blocking pool and back.
asio::awaitable<std::set<std::thread::id>> threads_of_one_task() {
    std::set<std::thread::id> seen{std::this_thread::get_id()};
    for (int i = 0; i < 5; ++i) {
        co_await sleep_for(1ms);
        seen.insert(std::this_thread::get_id());
        co_await blocking([] {});
        seen.insert(std::this_thread::get_id());
    }
    co_return seen;
}

TEST(Lanes, EachLaneKeepsItsTasksOnOneThreadOfItsOwn) {
    Runtime rt({.workers = 2, .lanes = 3});
    ASSERT_EQ(rt.lanes().size(), 3u);
    EXPECT_EQ(rt.workers(), 2u);
    const auto lanes = rt.lanes();
    const auto per_lane =
        rt.block_on([lanes]() -> asio::awaitable<std::vector<std::set<std::thread::id>>> {
            std::vector<std::set<std::thread::id>> out;
            for (const auto& lane : lanes) {
                // Two tasks per lane, so that a lane served by several threads
                // would show it.
                for (int task = 0; task < 2; ++task) {
                    auto running = asio::co_spawn(lane, threads_of_one_task(), asio::use_awaitable);
                    out.push_back(co_await std::move(running));
                }
            }
            co_return out;
        }());
    std::set<std::thread::id> all;
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
        const auto& first = per_lane[2 * lane];
        const auto& second = per_lane[2 * lane + 1];
        EXPECT_EQ(first.size(), 1u) << "lane " << lane;
        EXPECT_EQ(first, second) << "lane " << lane;
        all.insert(first.begin(), first.end());
    }
    EXPECT_EQ(all.size(), lanes.size());
    EXPECT_FALSE(all.contains(std::this_thread::get_id()));
}

TEST(Lanes, LaneBesideGivesTheOtherLanesInTurn) {
    Runtime rt({.workers = 2, .lanes = 3});
    const auto lanes = rt.lanes();
    const auto context_of = [](const asio::any_io_executor& ex) {
        return &asio::query(ex, asio::execution::context);
    };
    for (std::size_t own = 0; own < lanes.size(); ++own) {
        std::set<const asio::execution_context*> given;
        // From the lane itself and from a strand of it alike.
        const asio::any_io_executor from[] = {lanes[own], asio::make_strand(lanes[own])};
        for (int round = 0; round < 4; ++round) {
            auto beside = lane_beside(from[round % 2]);
            ASSERT_TRUE(beside) << "lane " << own;
            given.insert(context_of(*beside));
        }
        EXPECT_FALSE(given.contains(context_of(lanes[own]))) << "lane " << own;
        EXPECT_EQ(given.size(), lanes.size() - 1) << "lane " << own;
    }
    // The workers are no lane; a runtime of one lane has none beside it.
    EXPECT_FALSE(lane_beside(rt.executor()));
    Runtime single({.workers = 1, .lanes = 1});
    EXPECT_FALSE(lane_beside(single.lanes().front()));
}

// Long work held on lanes steers lane_beside to the lanes holding least;
// among equals it still goes round, and a hold that ends counts no more.
TEST(Lanes, LaneBesideGoesWhereLeastIsHeld) {
    Runtime rt({.workers = 1, .lanes = 4});
    const auto lanes = rt.lanes();
    const auto context_of = [](const asio::any_io_executor& ex) {
        return &asio::query(ex, asio::execution::context);
    };
    auto first = hold_lane(lanes[1]);
    auto second = hold_lane(asio::make_strand(lanes[2]));
    EXPECT_EQ(lane_holds(lanes[1]), 1u);
    EXPECT_EQ(lane_holds(asio::make_strand(lanes[2])), 1u);
    for (int round = 0; round < 4; ++round) {
        auto beside = lane_beside(lanes[0]);
        ASSERT_TRUE(beside);
        EXPECT_EQ(context_of(*beside), context_of(lanes[3])) << "round " << round;
    }
    auto third = hold_lane(lanes[3]);
    std::set<const asio::execution_context*> given;
    for (int round = 0; round < 3; ++round) {
        given.insert(context_of(*lane_beside(lanes[0])));
    }
    EXPECT_EQ(given.size(), 3u);
    first = LaneHold();
    EXPECT_EQ(lane_holds(lanes[1]), 0u);
    EXPECT_EQ(context_of(*lane_beside(lanes[0])), context_of(lanes[1]));
    // The workers are no lane: nothing to hold.
    EXPECT_FALSE(hold_lane(rt.executor()));
    EXPECT_EQ(lane_holds(rt.executor()), 0u);
}

// Holds a timer of the lane `borrowed` is, and waits on its own lane for
// longer than any test runs.
asio::awaitable<void> hold_anothers_timer(asio::any_io_executor borrowed,
                                          std::shared_ptr<std::promise<void>> started) {
    asio::steady_timer held(borrowed);
    asio::steady_timer forever(co_await asio::this_coro::executor);
    forever.expires_after(std::chrono::hours(1));
    started->set_value();
    co_await forever.async_wait(asio::use_awaitable);
}

// A task still waiting when the runtime goes, holding an object of another
// lane (as a connection moved between lanes keeps its TLS timers), is
// destroyed while every lane's services still stand, whichever lane goes
// first. The address sanitizer sees the borrowed lane's timer service
// freed under it otherwise.
TEST(Lanes, ATaskHoldingAnotherLanesObjectGoesBeforeAnyLane) {
    for (const std::size_t lane : {0u, 2u}) {
        auto rt = std::make_unique<Runtime>(RuntimeOptions{.workers = 1, .lanes = 3});
        const auto lanes = rt->lanes();
        auto started = std::make_shared<std::promise<void>>();
        auto waiting = started->get_future();
        asio::co_spawn(lanes[1], hold_anothers_timer(lanes[lane], started), asio::detached);
        // And one on the workers holding a lane's timer.
        auto on_workers = std::make_shared<std::promise<void>>();
        auto workers_waiting = on_workers->get_future();
        asio::co_spawn(rt->executor(), hold_anothers_timer(lanes[lane], on_workers),
                       asio::detached);
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(workers_waiting.wait_for(10s), std::future_status::ready);
        rt.reset();
    }
}

}  // namespace
}  // namespace runtime
