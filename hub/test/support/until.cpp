/*
 * Polls a condition from a coroutine, suspending on a timer between looks so the thread stays free
 * for other work.
 */
#include "support/until.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hub::test_support {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<bool> until(std::function<bool()> holds, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The condition comes before the clock, so it is looked at once even with a zero limit.
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            co_return false;
        }
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

}  // namespace hub::test_support
