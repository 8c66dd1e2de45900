#pragma once

// A pooled connection that carries the single statements of many callers at
// once, from any thread (libpq's pipeline mode): each caller sends its own at
// once with a sync of its own, and the results are taken off the socket in
// order, each caller handed its own, on the connection's home: the
// execution context of the task that made it shared, whose callers are then
// answered without a hand-off between threads; the pool's own thread when
// that context is busy for long, or goes.

#include <pthread.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conn.hpp"
#include "pool_state.hpp"

namespace pg::detail {

// The lock of a shared connection. Its holders keep it a few microseconds
// (one statement's send, or one read and the parsing of what it brought),
// less than a sleep and a wake-up cost the thread that waits and the one
// that lets go; so a thread that finds it taken spins a little first
// (glibc's adaptive mutex), and only then sleeps.
class BriefMutex {
  public:
    BriefMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~BriefMutex() { pthread_mutex_destroy(&m_); }
    BriefMutex(const BriefMutex&) = delete;
    BriefMutex& operator=(const BriefMutex&) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_;
};

// One caller's statement in flight on a shared connection. Filled in by its
// reader (the connection's home) under the shared connection's lock, then
// signalled after that lock is let go, under the call's own `handing` lock.
struct Call : std::enable_shared_from_this<Call> {
    // `ex`: the pool's own thread's; the caller is resumed on its own executor.
    Call(const asio::any_io_executor& ex, Shared& owner) : signal(ex, 1), owner(owner) {}
    Signal signal;
    Shared& owner;  // whose lock guards what follows, up to `orphaned`
    // Held by whoever signals the caller, while it does: the caller takes it
    // once resumed, so the signaller is done with the caller's executor (the
    // hand-off's last touch of it) before the caller can go on and let its
    // io_context go. Guards `orphaned`.
    std::mutex handing;
    Clock::time_point started;
    Clock::time_point deadline;
    std::string name;        // the prepared statement it runs
    bool preparing = false;  // its Parse went first, in the same pipeline
    bool parsed = false;     // the Parse's answer came
    bool failed = false;     // its error is in `result`
    bool stale = false;      // refused for a stale statement: may run once more
    bool done = false;
    bool abandoned = false;  // the caller gave up; its result is dropped
    bool orphaned = false;   // the caller's context went: never signalled (`handing`)
    Result<Rows> result{Rows{}};
};

struct Shared : std::enable_shared_from_this<Shared> {
    // Makes `own` (a borrowed connection) one of the pool's shared
    // connections, in pipeline mode, and hands it to the single statements
    // waiting in the pool. Null (and `own` left as it was) when it cannot be
    // (a closed pool, or a socket that cannot be registered).
    // Its home is `home`'s context (see `home` below).
    static std::shared_ptr<Shared> install(const std::shared_ptr<PoolState>& pool, ConnPtr& own,
                                           const asio::any_io_executor& home);

    // Sends one statement (Parse too on the text's first use on this
    // connection), Bind/Execute and a sync of its own, and returns its call,
    // which is signalled when its result is in. Null when the connection
    // takes no more: gone back or broken, or (unless `forced`) too many in
    // flight, the oldest of them began too long ago, or it drains for an
    // exclusive borrower.
    // With `busy` given, a connection whose lock another thread holds (it
    // sends, or reads its answers) is left at once, and `busy` set: the
    // caller may find another one free rather than wait.
    std::shared_ptr<Call> join(const asio::any_io_executor& task, std::string_view sql,
                               ParamView params, Clock::time_point deadline, bool forced,
                               bool* busy = nullptr);

    // The caller of `call` gave up waiting.
    void abandon(Call& call);

    // Called by a give-back, with the pool's lock held, when the waiter at
    // `at` (a single statement) is to get `c`: unless a shared connection
    // takes joiners (the waiter joins that one when it runs), makes `c` a
    // shared one, not yet set up, and claims that waiter and the other single
    // statements waiting (into `claimed`). Null (and `c` untouched) otherwise.
    static std::shared_ptr<Shared> claim_locked(PoolState& s, ConnPtr& c,
                                                std::deque<std::shared_ptr<Waiter>>::iterator at,
                                                std::vector<std::shared_ptr<Waiter>>& claimed);
    // Then, without the pool's lock: sets it up and sends their statements
    // for them, and serves them.
    static void serve_claimed(const std::shared_ptr<Shared>& sh,
                              std::vector<std::shared_ptr<Waiter>>& claimed);

    // Looks at a connection homed on a task's context, from the pool's own
    // thread, at each round of its watch, when its home read nothing since
    // the last: one that carried nothing meanwhile goes back to the pool;
    // answers that came and were left unread are read here, and the
    // connection is homed on this thread from then on.
    static void look_after(const std::shared_ptr<Shared>& self);
    // An exclusive borrower waits: a connection homed on a task's context
    // that carries nothing just now goes back to the pool for it.
    static void release_unused(PoolState& s);
    // Its home, execution context `gone`, is being destroyed: the
    // connection goes on with its statements in flight on the pool's own
    // thread.
    static void leave_home(const std::shared_ptr<Shared>& self,
                           const asio::execution_context& gone);

    Shared(std::shared_ptr<PoolState> pool, ConnPtr conn)
        : pool(std::move(pool)),
          ex(this->pool->reader_ex),
          conn(std::move(conn)),
          home(ex),
          home_context(this->pool->reader_context) {}
    // Should the last holder go with statements in flight (their context
    // was destroyed), the connection goes back broken.
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    const std::shared_ptr<PoolState> pool;
    const asio::any_io_executor ex;  // the pool's own thread's

    // Guards the connection's libpq state, the queue and the flags; the
    // socket's operations are started under it too.
    BriefMutex m;
    ConnPtr conn;                              // null once it went back
    std::deque<std::shared_ptr<Call>> flight;  // in the order sent
    bool reading = false;                      // a read is pending or running
    bool flushing = false;                     // a write wait is pending
    // Statements claimed at a give-back are still being sent for their
    // waiters: the connection stays, even with nothing in flight, until the
    // last of them is.
    bool claiming = false;
    char peek = 0;
    // Where the socket is registered and its answers are read: a task's
    // context (its plain executor, without what the task's carries), or `ex`.
    asio::any_io_executor home;
    // The scheduler of the home's context when one thread alone runs it
    // (its concurrency hint is 1), else null: on that thread, once its
    // statements' answers are all read, the connection waits for the
    // socket's next edge instead of trying a read that finds nothing (see
    // start_read_locked).
    asio::detail::scheduler* lone = nullptr;
    // Counts the changes of home: a wait started before one is left alone.
    std::uint64_t generation = 0;
    // Read without the lock, under the pool's, to find a connection homed
    // on a caller's context.
    std::atomic<const asio::execution_context*> home_context;
    // How many times the home read the socket (look_after compares).
    std::atomic<std::uint64_t> reads{0};
    std::uint64_t looked_at = ~std::uint64_t{0};  // look_after's own
    // Read under the pool's lock to choose a connection to join, without
    // this one's lock (the exact rules are checked again under it).
    std::atomic<bool> ready{true};      // set up (bound, in pipeline mode)
    std::atomic<bool> draining{false};  // takes no joiners: an exclusive borrower waits
    std::atomic<std::size_t> in_flight{0};
    std::atomic<Clock::rep> oldest{0};  // when the oldest in flight began

    // Whether its home is a task's context.
    bool homed() const;

  private:
    // The callers a read finished, signalled once the lock goes: room for a
    // round's worth without an allocation.
    using Finished = boost::container::small_vector<std::shared_ptr<Call>, 8>;
    // The reader's and the flusher's completions.
    // `waited`: woken by a wait for the socket's edge, not by a peek.
    static void on_input(const std::shared_ptr<Shared>& self, std::uint64_t generation,
                         boost::system::error_code ec, bool waited);
    static void on_writable(const std::shared_ptr<Shared>& self, std::uint64_t generation,
                            boost::system::error_code ec);
    // Whether a task waits in the pool's queue.
    bool pool_waits() const;
    // Whether the socket holds input (or its end) just now.
    bool input_waits_locked() const;
    // Called with `m` held.
    void input_locked(Finished& finished);
    // Before it goes back: the waits still pending are cancelled and left
    // alone.
    void let_go_locked();
    // Registers the socket with `to` and starts the pending waits there;
    // false when the socket cannot be registered.
    bool rehome_locked(const asio::any_io_executor& to);
    // Off its home: what it `carries` goes on with it on the pool's thread
    // (or fails, when its socket cannot be moved there); what is returned
    // goes back to the pool.
    ConnPtr move_off_home_locked(bool carries, Finished& finished);
    void start_read_locked();
    void start_write_locked();
    void nudge_locked();
    void take_results_locked(Finished& finished);
    // Without `m`: signals each finished caller whose context is still there.
    static void signal_all(Finished& finished);
    void fail_all_locked(Error first, Finished& finished);
    void counted_locked();
    ConnPtr retire_locked();
};

// The shared connection with the fewest in flight that takes joiners, or
// null; none while the pool is closed. While exclusive borrowers (acquire,
// begin, simple) wait in the pool, as many shared connections take no more
// joiners, drain, and go back to them. The connections in `skip` (told by
// address only) are passed over; with `home` given, only those homed there
// are looked at.
std::shared_ptr<Shared> shared_for(PoolState& s, std::span<const Shared* const> skip = {},
                                   const asio::execution_context* home = nullptr);

// As many shared connections drain as exclusive borrowers wait, those with
// the fewest in flight first; with none waiting, all take joiners again.
// Called with the pool's lock held.
void drain_for_waiters_locked(PoolState& s);

// The shared connections homed on one execution context, which leave it
// before it goes (its reactor with it).
class Homes : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;
    explicit Homes(asio::execution_context& ctx) : service(ctx) {}
    // Called after the first socket was registered on `ctx`, so that this
    // service is shut down before the reactor.
    static Homes& of(asio::execution_context& ctx) { return asio::use_service<Homes>(ctx); }
    void add(const std::shared_ptr<Shared>& sh);

  private:
    void shutdown() override;

    std::mutex m_;
    std::vector<std::weak_ptr<Shared>> homed_;
    std::size_t tidy_at_ = 16;  // expired entries are dropped at this size
};

// Keeps the watch of the connections homed on tasks' contexts going (see
// look_after) while there are any.
void watch_homes(PoolState& s);

}  // namespace pg::detail
