#include "runtime/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "runtime/runtime.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> ready_value(int v) {
    co_return v;
}

asio::awaitable<int> after(std::chrono::milliseconds d, int v) {
    co_await sleep_for(d);
    co_return v;
}

TEST(Race, FirstToFinishWins) {
    Runtime rt({.workers = 2});
    auto r = rt.block_on(race(after(200ms, 1), after(1ms, 2)));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 2);
}

TEST(Race, ReadyBranchesWinInTurn) {
    Runtime rt({.workers = 2});
    auto wins = rt.block_on([]() -> asio::awaitable<std::array<int, 2>> {
        std::array<int, 2> wins{};
        for (int i = 0; i < 1000; ++i) {
            auto r = co_await race(ready_value(0), ready_value(1));
            ++wins[r.index()];
        }
        co_return wins;
    }());
    EXPECT_GT(wins[0], 300);
    EXPECT_GT(wins[1], 300);
}

}  // namespace
}  // namespace runtime
