#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"

namespace runtime {
namespace {

TEST(Blocking, RunsOnAWorkerAndResumesOnTheCallersStrand) {
    Runtime rt({.workers = 2});
    BlockingPool pool(2);
    auto r = rt.block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto ex = co_await asio::this_coro::executor;
        const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        auto caller = std::this_thread::get_id();
        auto worker = co_await blocking(pool, [] { return std::this_thread::get_id(); });
        co_return std::pair{worker != caller, strand && strand->running_in_this_thread()};
    }());
    EXPECT_TRUE(r.first);
    EXPECT_TRUE(r.second);
}

TEST(Blocking, ExceptionReachesTheCaller) {
    Runtime rt({.workers = 1});
    auto caught = rt.block_on([]() -> asio::awaitable<bool> {
        try {
            co_await blocking([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace runtime
