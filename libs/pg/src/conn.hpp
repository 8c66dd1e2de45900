#pragma once

// One libpq connection driven without blocking: the socket is watched by
// Asio and libpq only ever reads or writes when the socket is ready.

#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/error.hpp"
#include "pg/rows.hpp"
#include "pg/session.hpp"
#include "statement_cache.hpp"

namespace pg::detail {

using Clock = std::chrono::steady_clock;

// What the deadline timer's handler may outlive the connection for.
struct Core {
    explicit Core(asio::any_io_executor ex) : socket(ex), timer(ex) {}
    ~Core();

    PGconn* pq = nullptr;
    // Does not own the descriptor: libpq does; released before PQfinish.
    asio::generic::stream_protocol::socket socket;
    // The socket's address family, read once the connection is made (libpq
    // may change sockets only while connecting); 0 until then.
    int family = 0;
    asio::steady_timer timer;
    std::atomic<bool> timed_out{false};

    // The deadline watch: one timer per connection, armed when a statement
    // starts and none is pending, and re-armed by its own handler while
    // statements keep running, so that a statement costs no timer operation.
    std::mutex watch_mutex;
    std::chrono::steady_clock::time_point deadline{};  // none while idle
    bool watch_pending = false;
    std::uint64_t watch_generation = 0;  // tells a cancelled wait's handler apart
    bool closing = false;
    // The deadline handler may run on another thread while the socket is
    // being registered afresh; this keeps the two apart.
    std::mutex socket_mutex;
};

class Conn {
  public:
    // Opens a connection within `limit`, waiting on the calling task's
    // executor; its deadline watch runs on `ex`.
    static asio::awaitable<Result<ConnPtr>> open(asio::any_io_executor ex, const char* conninfo,
                                                 std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds statement_limit);

    explicit Conn(asio::any_io_executor ex) : core_(std::make_shared<Core>(ex)) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // One statement through the extended (simple: false) or simple protocol.
    // The extended protocol runs it as a statement of this connection's own,
    // prepared the first time the connection meets its text and parameter
    // types. `self` may be null (Closed).
    static asio::awaitable<Result<Rows>> statement(Conn* self, bool simple, std::string_view sql,
                                                   ParamView params,
                                                   std::chrono::milliseconds limit);
    asio::awaitable<Result<Rows>> run(std::string_view sql, ParamView params) {
        return statement(this, false, sql, params, statement_limit_);
    }
    std::chrono::milliseconds statement_limit() const { return statement_limit_; }
    asio::awaitable<Result<void>> run_simple(std::string_view sql) {
        return run_simple_within(sql, statement_limit_);
    }
    asio::awaitable<Result<void>> run_simple_within(std::string_view sql,
                                                    std::chrono::milliseconds limit);

    // The check before a pool hands this connection out: undoes a dropped
    // transaction and held session locks, notices a closed socket, and pings
    // when asked. False when the connection is no good.
    asio::awaitable<bool> ready_for_use(bool ping, std::chrono::milliseconds limit);
    // Whether its last borrower left something open on the server that
    // ready_for_use undoes: a transaction (dropped, or begun and left) with
    // its locks, or session locks.
    bool left_open() const;
    // Whether handing out needs a round trip first (a ping, or something to
    // undo); false means a live connection can go out as it is.
    bool needs_round_trip(bool ping) const;

    // Without a round trip: false when the server closed the connection or
    // it failed before.
    bool looks_alive();

    // Moves the socket's registration to the reactor behind `ex`, so that
    // waits complete on the thread that runs `ex` instead of being handed
    // over from the thread of whichever reactor saw the socket get ready.
    // Only between statements; nothing to do when it is there already.
    Result<void> bind(const asio::any_io_executor& ex);
    // Whether the socket is registered with the reactor behind `ex` (that of
    // its execution context).
    bool bound_to(const asio::any_io_executor& ex) const;
    // Takes the socket off whichever reactor it is registered with, so that
    // an idle connection outlives any borrower's io_context; the next
    // statement binds it again.
    void park();

    bool broken() const { return broken_; }
    bool busy() const { return busy_; }
    PGTransactionStatusType transaction_status() const;
    int backend_pid() const;

    // Marks that the transaction at `level` (1 = outermost) was dropped: the
    // connection rolls back to there before its next statement. What was
    // queued for it and never sent is forgotten.
    void drop_transaction(int level);

    // A statement sent ahead of the next one (Transaction::queue): its text
    // and parameters are copied here, and the connection's next statement
    // sends them first, in one pipeline with it, so that they cost no round
    // trip of their own. `begins`: the BEGIN of a transaction begun here.
    // With `answer`, the statement's rows or error are put there as they
    // come (pg::queue_answered).
    void queue(std::string_view sql, ParamView params, bool begins = false,
               std::shared_ptr<Result<Rows>> answer = nullptr);
    // Forgets what was queued and not sent; true when a transaction's BEGIN
    // was among it, so that nothing of that transaction reached the server.
    bool drop_queued();
    void add_session_lock(int n) { session_locks_ += n; }

    // Before a statement outside a transaction: undoes a dropped
    // transaction and deallocates the statements the cache let go of, as
    // the extended path does on its own. For a connection about to carry
    // several callers' statements at once.
    asio::awaitable<Result<void>> settle(std::chrono::milliseconds limit);
    // Whether settle has anything to do (without its coroutine when not).
    bool needs_settling() const {
        return pending_rollback_ != 0 ||
               (PQtransactionStatus(core_->pq) == PQTRANS_IDLE && cache_.closing_due());
    }

    Clock::time_point created() const { return created_; }
    Clock::time_point last_used() const { return last_used_; }
    void touch() { last_used_ = Clock::now(); }

  private:
    friend struct Shared;

    // Ends a statement on every path: the deadline watch is let go, and a
    // statement that did not finish (failed part-way, or its coroutine was
    // destroyed) marks the connection broken, so that the pool never hands
    // out a connection with a statement still in flight.
    struct InFlight {
        Conn& c;
        bool done = false;
        ~InFlight();
    };

    // A queued statement with its own copy of the text and parameters.
    struct Queued {
        std::string sql;
        std::string bytes;  // the non-null values, one after another
        std::vector<Oid> types;
        std::vector<int> lengths;
        std::vector<int> formats;
        std::shared_ptr<Result<Rows>> answer;  // kept for the caller, when set
    };
    // Sends the queued statements and then `last` (when given) in one
    // pipeline with one sync, and reads their answers in order: the rows
    // of `last`, or the first error (the server skips what follows it).
    static asio::awaitable<Result<Rows>> pipelined(Conn& c, std::vector<Queued> queued,
                                                   const std::string_view* last, ParamView params,
                                                   std::chrono::milliseconds limit);

    enum class Wait { Read, Write };
    asio::awaitable<Result<void>> wait(Wait w);
    // Flushes what libpq holds to send, waiting while the socket is full and
    // reading what the server sends meanwhile.
    asio::awaitable<Result<void>> flush_out();
    asio::awaitable<Result<void>> undo_dropped();
    // Deallocates, in one round trip, the statements the cache let go of
    // (once there are a batch of them).
    asio::awaitable<Result<void>> deallocate(std::chrono::milliseconds limit);
    std::optional<Error> after_wait(const boost::system::error_code& ec);
    void arm(std::chrono::milliseconds limit);
    void arm_until(Clock::time_point deadline);
    void disarm();
    Error fail(ErrorKind kind, std::string_view what);
    Error io_error(std::string_view what);
    Result<void> assign_socket();
    Result<void> assign_socket_locked();
    bool tls_pending() const;

    std::shared_ptr<Core> core_;
    std::string sql_;  // NUL-terminated copy of the statement text
    StatementCache cache_;
    bool broken_ = false;
    bool busy_ = false;
    int pending_rollback_ = 0;
    std::vector<Queued> queued_;
    bool begin_queued_ = false;  // queued_ holds a BEGIN not sent yet
    int session_locks_ = 0;
    std::chrono::milliseconds statement_limit_{0};
    Clock::time_point created_ = Clock::now();
    Clock::time_point last_used_ = created_;
};

struct Shared;

// A statement this connection prepared that the server will no longer run
// as it was prepared (gone, or its plan changed shape after a schema change).
bool stale_statement(const PGresult* r);
// Whether a command let go of every prepared statement of the session.
bool drops_prepared_statements(const PGresult* r);
// libpq's message without its trailing line break.
std::string trimmed(const char* m);

// Whether two executors run on one execution context (and so one reactor).
bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b);

// Whether the text parses as a URL or keyword connection string; libpq's
// own message is not used since it may quote the text (and its password).
bool conninfo_parses(const char* text);

// The server's error fields of a failed result.
Error statement_error(const PGresult* r);

}  // namespace pg::detail
