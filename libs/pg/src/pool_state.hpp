#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "conn.hpp"
#include "pg/pool.hpp"

namespace pg::detail {

// Statements on connections made outside a pool get this deadline.
inline constexpr std::chrono::milliseconds kDefaultStatementLimit{600'000};

// Text that may hold a password: one buffer, wiped when it goes.
class SecretText {
  public:
    explicit SecretText(std::string_view text);
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    const char* c_str() const { return buf_.data(); }

  private:
    std::vector<char> buf_;
};

struct Shared;
struct Call;

// A channel's traits whose buffer past its first value is a std::list, which
// allocates nothing while empty: a signal carries at most one value, yet
// the default (a std::deque) allocates its map and a first block of 512
// bytes with each channel, twice per statement.
template <class... Signatures>
struct SignalTraits : asio::experimental::channel_traits<Signatures...> {
    template <class... Other>
    struct rebind {
        using other = SignalTraits<Other...>;
    };
    template <class Element>
    struct container {
        using type = std::list<Element>;
    };
};

// How a waiting task is told to go on.
using Signal = asio::experimental::basic_concurrent_channel<asio::any_io_executor, SignalTraits<>,
                                                            void(boost::system::error_code)>;

// A single statement waiting in the pool, copied whole (text, parameters in
// wire form, deadline), so that whoever serves its waiter can send it at
// once on the waiter's behalf, whatever becomes of the waiter meanwhile.
struct PendingStatement {
    PendingStatement(std::string_view sql, ParamView params, Clock::time_point deadline);
    ParamView view() const {
        return ParamView{count, types.data(), values.data(), lengths.data(), formats.data()};
    }
    std::string sql;
    int count = 0;
    std::string bytes;
    std::vector<Oid> types;
    std::vector<const char*> values;  // into `bytes`, or null
    std::vector<int> lengths;
    std::vector<int> formats;
    Clock::time_point deadline;
};

// One task waiting for a connection. Whoever serves it fills it in under the
// pool's lock and then signals.
struct PoolState;
struct Waiter;

// The tasks of one execution context that wait on a pool: in its queue, or
// for an answer on a shared connection. Other threads (a give-back, the
// reader) signal them, which posts to this context. Should the context be
// destroyed with some still waiting, its shutdown (while the context is
// still whole) makes sure nobody signals them any more, and ends their waits
// there, so that their frames go with the context.
class Waiting : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;
    explicit Waiting(asio::execution_context& ctx) : service(ctx) {}
    static Waiting& of(const asio::any_io_executor& ex) {
        return asio::use_service<Waiting>(asio::query(ex, asio::execution::context));
    }
    // Listed while it waits (a guard's lifetime).
    template <class T>
    struct Listed {
        Listed(Waiting& home, T& item) : home(home), item(item) { home.add(item); }
        ~Listed() { home.remove(item); }
        Listed(const Listed&) = delete;
        Listed& operator=(const Listed&) = delete;
        Waiting& home;
        T& item;
    };

  private:
    void add(Call& c);
    void remove(Call& c);
    void add(Waiter& w);
    void remove(Waiter& w);
    void shutdown() override;

    std::mutex m_;
    std::vector<Call*> calls_;
    std::vector<Waiter*> waiters_;
};

struct Waiter : std::enable_shared_from_this<Waiter> {
    Waiter(PoolState& pool, const asio::any_io_executor& ex, asio::any_io_executor task,
           bool statement)
        : signal(ex, 1), pool(pool), task(std::move(task)), statement(statement) {}
    Signal signal;
    PoolState& pool;
    asio::any_io_executor task;  // the executor the waiting task runs on
    // A single statement of Pool::query and friends, which may as well join
    // the others on a shared connection.
    bool statement;
    // Its statement, for whoever serves it (single statements only).
    std::shared_ptr<PendingStatement> pending;
    ConnPtr conn;                  // a connection handed over
    bool slot = false;             // or the right to open one
    std::shared_ptr<Shared> join;  // or a shared connection to join
    std::shared_ptr<Call> call;    // (with `join`) its statement, sent for it
    // Taken out of the queue by one who is sending its statement for it:
    // served (and signalled) once that is done.
    bool claimed = false;
    bool served = false;
    bool orphaned = false;  // its context went: never signalled again
    int passed_over = 0;    // times a later waiter was served first
};

// The pool's own thread: the connections' deadline watches, the watch over
// the shared connections homed on tasks' contexts, and the answers of those
// whose home is the pool's own (made shared for waiters at a give-back, or
// moved here from a home that was busy for long or went).
class ReaderThread {
  public:
    // How long the pool's last owner waits for the thread to end.
    static constexpr std::chrono::seconds kReaderEndLimit{1};

    ReaderThread();
    // Stops the thread once nothing is left on it, and joins it; or lets it
    // end on its own when the last owner goes on that thread itself, or
    // when it does not end within kReaderEndLimit.
    ~ReaderThread();
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;
    asio::any_io_executor executor() const { return context_->get_executor(); }

  private:
    struct Ending {
        std::mutex m;
        std::condition_variable cv;
        bool over = false;  // run() returned
    };
    std::shared_ptr<asio::io_context> context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::shared_ptr<Ending> ending_;
    std::thread thread_;
};

struct PoolState : std::enable_shared_from_this<PoolState> {
    PoolState(asio::any_io_executor e, std::string_view conninfo, PoolSettings s);
    ~PoolState();

    PoolSettings settings;
    SecretText text;
    // Only when statements are shared: the sockets of the shared connections
    // homed here are registered with its reactor, and idle connections may
    // rest there (it goes after the idle connections).
    std::unique_ptr<ReaderThread> reader;
    // The pool's own executor: its timers and its connections' deadline
    // watches are there. The reader's when there is one, since the reader's
    // thread may hold the pool a little after its last handle has gone (and
    // the owner's io_context with it); otherwise the executor the pool was
    // made with.
    asio::any_io_executor ex;
    asio::any_io_executor reader_ex;
    const asio::execution_context* reader_context = nullptr;

    std::mutex m;
    std::vector<ConnPtr> idle;  // most recently used last
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::size_t open = 0;  // idle + lent + being opened
    // Set under the lock, and read without it too (a statement joining the
    // shared connection homed on its context).
    std::atomic<bool> closed{false};
    // The connections that carry single statements of any caller (each
    // lent, and counted in `open`).
    struct SharedEntry {
        Shared* raw;  // told apart and read without lock(), which could make
                      // this lock's holder the last owner
        std::weak_ptr<Shared> shared;
    };
    std::vector<SharedEntry> shared;

    // On a strand of its own, so that close() can stop it from any thread.
    asio::steady_timer reaper;
    // The watch over the shared connections homed on tasks' contexts (see
    // watch_homes): on the reader's thread, started from any by a post.
    asio::steady_timer home_watch;
    std::atomic<bool> watching{false};
};

// A lent connection comes back: kept idle, handed to the first waiter, or
// closed (broken, too old, or a pool that was closed). `leaving` is the
// shared connection it was, which leaves the list.
void give_back(PoolState& s, ConnPtr c, const Shared* leaving = nullptr);

// An idle connection that can go out without waiting or a round trip, or
// null.
ConnPtr take_ready(PoolState& s);

// What a borrower gets: a connection, or (for a single statement, when
// `statement` was asked) a shared connection to join.
struct Lease {
    ConnPtr conn;
    std::shared_ptr<Shared> join;
    std::shared_ptr<Call> call;  // with `join`: the statement was sent for it
};
// A single statement (`statement`) gives its text, parameters and deadline,
// copied should it wait.
asio::awaitable<Result<Lease>> lease(std::shared_ptr<PoolState> state, bool statement,
                                     std::string_view sql = {}, ParamView params = {},
                                     Clock::time_point statement_deadline = {});

}  // namespace pg::detail
