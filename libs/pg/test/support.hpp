/*
 * Gives the pg tests their common footing: short names for the test library, a check that ends a
 * coroutine on a failed Result, pool settings and a polling wait. The check uses a bare co_return,
 * so it fits coroutines that return no value.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "pg/pg.hpp"
#include "testing/async.hpp"
#include "testing/database.hpp"

namespace pgtest {

namespace asio = boost::asio;
using pelko::testing::Login;
using pelko::testing::run_async;
using pelko::testing::TestDatabase;

// Ends the coroutine with a failure that shows the database error.
#define CO_ASSERT_OK(r)                                                        \
    do {                                                                       \
        if (!(r)) {                                                            \
            ADD_FAILURE() << #r << " failed: " << ::pg::describe((r).error()); \
            co_return;                                                         \
        }                                                                      \
    } while (0)

// The other settings keep their defaults. With n = 1, successive uses of the pool share one server
// session.
inline pg::PoolSettings small_pool(std::size_t n) {
    pg::PoolSettings s;
    s.max_connections = n;
    return s;
}

}  // namespace pgtest

namespace pgtest {

// Yields until `cond` holds or `limit` passes; the answer is whether it held.
template <class Cond>
asio::awaitable<bool> eventually(Cond cond, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    const auto until = std::chrono::steady_clock::now() + limit;
    // cond is tried before the clock is read, so one that already holds succeeds even with a zero
    // limit. A cond that itself hangs is not cut short.
    while (!co_await cond()) {
        if (std::chrono::steady_clock::now() >= until) {
            co_return false;
        }
        t.expires_after(std::chrono::milliseconds(5));
        // Waiting on the timer lets other coroutines on this executor run, which cond may depend
        // on.
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
}

}  // namespace pgtest
