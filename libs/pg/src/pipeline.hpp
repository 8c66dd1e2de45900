#pragma once

// A pooled connection that carries the single statements of many callers on
// one execution context at once (libpq's pipeline mode): each is sent at once
// with a sync of its own, and one reader takes the results off the socket in
// order and hands each caller its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "conn.hpp"
#include "pool_state.hpp"

namespace pg::detail {

// One caller's statement in flight on a shared connection. Filled in by the
// reader under the shared connection's lock, then signalled.
struct Call : std::enable_shared_from_this<Call> {
    // `ex`: the reader's; the caller is resumed on its own executor.
    Call(const asio::any_io_executor& ex, Shared& owner) : signal(ex, 1), owner(owner) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    Shared& owner;  // whose lock guards what follows
    Clock::time_point started;
    Clock::time_point deadline;
    std::string name;        // the prepared statement it runs
    bool preparing = false;  // its Parse went first, in the same pipeline
    bool parsed = false;     // the Parse's answer came
    bool failed = false;     // its error is in `result`
    bool stale = false;      // refused for a stale statement: may run once more
    bool done = false;
    bool abandoned = false;  // the caller gave up; its result is dropped
    bool orphaned = false;   // the caller's context went: never signalled
    Result<Rows> result{Rows{}};
};

struct Shared : std::enable_shared_from_this<Shared> {
    // Makes `own` (a borrowed connection) the shared connection of the
    // context `task` runs on, in pipeline mode, and hands it to the single
    // statements of that context waiting in the pool. Null (and `own` left
    // as it was) when the context has one already.
    static std::shared_ptr<Shared> install(const std::shared_ptr<PoolState>& pool, ConnPtr& own,
                                           const asio::any_io_executor& task);

    // Sends one statement (Parse too on the text's first use on this
    // connection), Bind/Execute and a sync of its own, and returns its call,
    // which is signalled when its result is in. Null when the connection
    // takes no more: gone back or broken, or (unless `forced`) too many in
    // flight or the oldest of them began too long ago.
    std::shared_ptr<Call> join(const asio::any_io_executor& task, std::string_view sql,
                               ParamView params, Clock::time_point deadline, bool forced);

    // The caller of `call` gave up waiting.
    void abandon(Call& call);

    // Called by a give-back, with the pool's lock held, when the waiter at
    // `at` (a single statement) is to get `c`: unless its context has a
    // shared connection already, makes `c` that context's, not yet set up,
    // and claims that waiter and the other single statements of its context
    // waiting (into `claimed`). Null (and `c` untouched) otherwise.
    static std::shared_ptr<Shared> claim_locked(PoolState& s, ConnPtr& c,
                                                std::deque<std::shared_ptr<Waiter>>::iterator at,
                                                std::vector<std::shared_ptr<Waiter>>& claimed);
    // Then, without the pool's lock: sets it up on the waiters' context and
    // sends their statements for them, and serves them.
    static void serve_claimed(const std::shared_ptr<Shared>& sh,
                              std::vector<std::shared_ptr<Waiter>>& claimed);

    // `context`: the execution context whose statements it carries; the
    // reader runs on the pool's own thread.
    Shared(std::shared_ptr<PoolState> pool, ConnPtr conn, const void* context)
        : pool(std::move(pool)),
          ex(this->pool->reader_ex),
          context(context),
          conn(std::move(conn)) {}
    // Should the last holder go with statements in flight (their context
    // was destroyed), the connection goes back broken.
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    const std::shared_ptr<PoolState> pool;
    const asio::any_io_executor ex;  // the reader's, on the pool's own thread
    const void* const context;

    // Guards the connection's libpq state, the queue and the flags; the
    // socket's operations are started under it too.
    std::mutex m;
    ConnPtr conn;                              // null once it went back
    std::deque<std::shared_ptr<Call>> flight;  // in the order sent
    bool reading = false;                      // a read is pending or running
    bool flushing = false;                     // a write wait is pending
    bool ready = true;                         // set up (bound, in pipeline mode)
    char peek = 0;

  private:
    using Finished = std::vector<std::shared_ptr<Call>>;
    // The reader's and the flusher's completions.
    static void on_input(const std::shared_ptr<Shared>& self, boost::system::error_code ec);
    static void on_writable(const std::shared_ptr<Shared>& self, boost::system::error_code ec);
    // Called with `m` held.
    void start_read_locked();
    void start_write_locked();
    void nudge_locked();
    void take_results_locked(Finished& finished);
    void fail_all_locked(Error first, Finished& finished);
    ConnPtr retire_locked();
};

// The shared connection of the context `context`, when there is one and it
// takes joiners: none while the pool is closed, nor (unless `draining_too`,
// for a caller the pool has just served) while anyone waits in the pool, so
// that it drains and goes back to them.
std::shared_ptr<Shared> shared_for(PoolState& s, const void* context, bool draining_too);

}  // namespace pg::detail
