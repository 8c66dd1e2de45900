#pragma once

// The shared pool of connections. Clones of a Pool share one set of
// connections; it is safe to use from any thread of the runtime. A pool and
// its connections belong to the executor it was made with: drop it before
// that executor's io_context goes.
//
// Single statements (query, execute, query_value) of tasks on one execution
// context share one connection while they are in flight: each is sent at
// once, with a sync of its own, so an error ends only that statement, and
// each caller gets its own rows back in order. The answers on shared
// connections are read by a thread the pool starts for it (and joins when
// the pool goes), as soon as they come, whatever the callers' threads are
// doing; each caller goes on on its own executor. The pool's timers and
// deadline watches run on that thread too. Their session is therefore
// shared: such a statement must not open a transaction or change the
// session (BEGIN, SET, session-level advisory locks, LISTEN, temporary
// tables); use acquire() or begin() for those. Transaction-level locks
// (pg_advisory_xact_lock) inside a transaction are fine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "pg/error.hpp"
#include "pg/session.hpp"

namespace pg {

namespace detail {
// One statement of Pool::query and friends.
asio::awaitable<Result<Rows>> pool_statement(std::shared_ptr<PoolState> pool, std::string_view sql,
                                             ParamView params);
}  // namespace detail

struct PoolSettings {
    std::size_t max_connections = 10;
    std::size_t min_connections = 0;
    // Longest wait for a free connection; also the limit for the first
    // connection made by Pool::connect (retried over this span).
    std::chrono::milliseconds acquire_limit = std::chrono::seconds(30);
    // A wait longer than this is reported through on_slow_acquire.
    std::chrono::milliseconds slow_acquire = std::chrono::seconds(2);
    std::chrono::milliseconds idle_limit = std::chrono::seconds(600);
    std::chrono::milliseconds lifetime = std::chrono::seconds(1800);
    // Check a pooled connection before handing it out: a closed or broken
    // socket is always noticed without a round trip; a connection that sat
    // idle for at least ping_after_idle is also pinged.
    bool test_before_use = true;
    std::chrono::milliseconds ping_after_idle = std::chrono::seconds(1);
    // The deadline of each statement on the client side; past it the
    // connection is closed and the statement fails with Timeout.
    std::chrono::milliseconds statement_limit = std::chrono::seconds(600);
    // Single statements of tasks on one execution context join a connection
    // that carries that context's statements while fewer than
    // pipeline_depth are in flight on it and the oldest of them began at most
    // pipeline_age ago (so one slow statement holds few up); otherwise they
    // borrow a connection of their own. 0 or 1: each statement borrows one.
    std::size_t pipeline_depth = 32;
    std::chrono::microseconds pipeline_age = std::chrono::microseconds(2000);
    // First-connection retries: the pause starts here, doubles, and never
    // exceeds acquire_limit / 5.
    std::chrono::milliseconds first_retry = std::chrono::milliseconds(10);
    // Called (on the acquiring task) after a slow acquire; when empty a
    // warning line goes to standard error.
    std::function<void(std::chrono::milliseconds waited)> on_slow_acquire;
};

class Pool {
  public:
    // Makes the pool from URL or keyword text and opens its first connection
    // at once, retrying transient failures (unreachable server, a server
    // still starting) with the backoff above until acquire_limit has passed.
    // A refused login or unparsable text fails at once. The text (which may
    // hold the password) is kept in one buffer that is wiped when the pool
    // goes; errors never contain it.
    static asio::awaitable<Result<Pool>> connect(asio::any_io_executor ex,
                                                 std::string_view conninfo,
                                                 PoolSettings settings = {});

    // Borrows a connection, waiting in arrival order behind earlier waiters
    // for at most acquire_limit (PoolTimeout). Connect when a new connection
    // cannot be opened. A connection given back may go to a waiter a little
    // behind the first when that one runs on the giver's own execution
    // context (it goes on without waking another thread); the first is
    // passed over only a few times.
    asio::awaitable<Result<Connection>> acquire() const;

    // Borrows a connection and begins a transaction on it; the connection
    // goes back when the transaction is dropped.
    asio::awaitable<Result<Transaction>> begin() const;
    // As begin, but the BEGIN is queued (see Transaction::queue): it goes to
    // the server with the transaction's first statement, in one round trip
    // with it, and a failure to begin is that statement's failure. Rolled
    // back or dropped before any statement, the transaction sends nothing.
    asio::awaitable<Result<Transaction>> begin_queued() const;

    // One statement, joining the statements of its execution context on a
    // shared connection (see above) or on a borrowed connection of its own.
    // A shared connection's answers are read on the execution context whose
    // task made it shared, so its callers there go on without a hand-off
    // from another thread: a statement joins one made shared on its own
    // context first, then makes a free connection shared, and only then
    // joins one of another context's (whose thread hands its answer over).
    template <class... A>
    asio::awaitable<Result<Rows>> query(std::string_view sql, const A&... args) const {
        detail::Params<sizeof...(A)> p;
        (p.add(args), ...);
        const detail::ParamView view = p.view();
        std::shared_ptr<detail::PoolState> state = state_;
        auto rows = co_await detail::pool_statement(std::move(state), sql, view);
        co_return rows;
    }
    template <class... A>
    asio::awaitable<Result<std::int64_t>> execute(std::string_view sql, const A&... args) const {
        detail::Params<sizeof...(A)> p;
        (p.add(args), ...);
        const detail::ParamView view = p.view();
        std::shared_ptr<detail::PoolState> state = state_;
        auto rows = co_await detail::pool_statement(std::move(state), sql, view);
        if (!rows) {
            co_return std::unexpected(std::move(rows.error()));
        }
        co_return rows->affected();
    }
    template <class T, class... A>
    asio::awaitable<Result<T>> query_value(std::string_view sql, const A&... args) const {
        detail::Params<sizeof...(A)> p;
        (p.add(args), ...);
        const detail::ParamView view = p.view();
        std::shared_ptr<detail::PoolState> state = state_;
        auto rows = co_await detail::pool_statement(std::move(state), sql, view);
        if (!rows) {
            co_return std::unexpected(std::move(rows.error()));
        }
        if (rows->size() != 1) {
            co_return std::unexpected(detail::row_count_error(rows->size()));
        }
        co_return rows->front().template get<T>(0);
    }
    // Statements of any number without parameters, on a borrowed connection
    // of its own.
    asio::awaitable<Result<void>> simple(std::string_view sql) const;

    struct Stats {
        std::size_t open = 0;     // connections open or being opened
        std::size_t idle = 0;     // of which idle in the pool
        std::size_t waiting = 0;  // tasks waiting to acquire
    };
    Stats stats() const;

    // Closes the idle connections and fails later acquires with Closed;
    // borrowed connections close when given back.
    void close() const;

    const PoolSettings& settings() const;

  private:
    explicit Pool(std::shared_ptr<detail::PoolState> s) : state_(std::move(s)) {}
    // An idle connection that can go out without waiting or a round trip,
    // or an empty handle (then acquire() does the rest).
    Connection take_ready() const;
    std::shared_ptr<detail::PoolState> state_;
};

}  // namespace pg
