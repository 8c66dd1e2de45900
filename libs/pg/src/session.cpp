/*
 * Ties connections and transactions to the Conn that does the work. A Connection owns its Conn and
 * gives it back to the pool, or destroys it, when it goes; a Transaction points at a Conn and
 * tracks a depth. begin opens the next depth, commit or rollback ends it once, and the destructor
 * passes an unfinished one to drop_transaction.
 */
#include "pg/session.hpp"

#include <fmt/format.h>

#include "conn.hpp"
#include "pool_state.hpp"

namespace pg {

namespace detail {

// Not a coroutine itself: it returns the awaitable of Conn::statement. A null connection has no
// limit to read, so zero goes with it.
asio::awaitable<Result<Rows>> run(Conn* c, std::string_view sql, ParamView params) {
    return Conn::statement(c, false, sql, params,
                           c == nullptr ? std::chrono::milliseconds(0) : c->statement_limit());
}

asio::awaitable<Result<void>> run_simple(Conn* c, std::string_view sql) {
    if (c == nullptr) {
        co_return std::unexpected(Error{.kind = ErrorKind::Closed,
                                        .message = "no connection (moved from or never opened)"});
    }
    co_return co_await c->run_simple(sql);
}

void queue(Conn* c, std::string_view sql, ParamView params) {
    if (c != nullptr) {
        c->queue(sql, params);
    }
}

}  // namespace detail

Error Executor::row_count_error(int rows) {
    return detail::row_count_error(rows);
}

Error detail::row_count_error(int rows) {
    Error e;
    e.kind = ErrorKind::RowCount;
    e.message = fmt::format("expected one row, the statement returned {}", rows);
    return e;
}

// The base is initialised before the members, so conn.get() is read while conn still holds the
// connection that owned_ then takes.
Connection::Connection(std::shared_ptr<detail::PoolState> pool, detail::ConnPtr conn)
    : Executor(conn.get(), 0), pool_(std::move(pool)), owned_(std::move(conn)) {}

Connection::Connection(Connection&& o) noexcept
    : Executor(o.conn_, 0), pool_(std::move(o.pool_)), owned_(std::move(o.owned_)) {
    // Moving owned_ leaves the base pointer behind, so it is cleared lest the source use a
    // connection it no longer owns.
    o.conn_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // The connection held so far goes back first, while pool_ still names the pool it came
        // from.
        give_back();
        pool_ = std::move(o.pool_);
        owned_ = std::move(o.owned_);
        conn_ = o.conn_;
        o.conn_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    give_back();
}

// Once owned_ is empty, a further call does nothing, so the destructor may run after a move. A
// connection made by connect has no pool and is destroyed instead.
void Connection::give_back() noexcept {
    conn_ = nullptr;
    if (!owned_) {
        return;
    }
    if (pool_) {
        detail::give_back(*pool_, std::move(owned_));
        pool_.reset();
    } else {
        owned_.reset();
    }
}

int Connection::backend_pid() const {
    return conn_ == nullptr ? 0 : conn_->backend_pid();
}

asio::awaitable<Result<Connection>> connect(asio::any_io_executor ex, std::string_view conninfo,
                                            std::chrono::milliseconds limit) {
    // The copy lives in the coroutine's frame, so the C string stays valid while open is awaited.
    // The error below leaves the text out, as it may hold a password.
    const detail::SecretText text(conninfo);
    if (!detail::conninfo_parses(text.c_str())) {
        Error e;
        e.kind = ErrorKind::InvalidConnectionString;
        e.message = "the connection string cannot be parsed";
        co_return std::unexpected(std::move(e));
    }
    auto c = co_await detail::Conn::open(ex, text.c_str(), limit, detail::kDefaultStatementLimit);
    if (!c) {
        co_return std::unexpected(std::move(c.error()));
    }
    co_return Connection(nullptr, std::move(*c));
}

Transaction::Transaction(Transaction&& o) noexcept
    : Executor(o.conn_, o.depth_), finished_(o.finished_), owner_(std::move(o.owner_)) {
    o.conn_ = nullptr;
    o.finished_ = true;
}

// A destructor cannot await a ROLLBACK, so an unfinished transaction is left to the connection,
// with the depth to undo.
Transaction::~Transaction() {
    if (conn_ != nullptr && !finished_) {
        conn_->drop_transaction(depth_);
    }
    // owner_ (when set) goes back to the pool after this, already marked.
}

namespace {

std::string savepoint_sql(std::string_view verb, int depth) {
    return fmt::format("{} pelko_sp_{}", verb, depth);
}

}  // namespace

asio::awaitable<Result<void>> Transaction::commit() {
    if (conn_ == nullptr || finished_) {
        co_return std::unexpected(
            Error{.kind = ErrorKind::Closed, .message = "the transaction has already ended"});
    }
    finished_ = true;
    // Depth 1 is the real transaction; deeper ones are savepoints. Depth 2 sends RELEASE SAVEPOINT
    // pelko_sp_2, and its work becomes permanent only when the outermost transaction commits.
    if (depth_ > 1) {
        const std::string sql = savepoint_sql("RELEASE SAVEPOINT", depth_);
        auto r = co_await conn_->run_simple(sql);
        if (!r) {
            // The work is not kept: make sure it is undone before anything else.
            conn_->drop_transaction(depth_);
        }
        co_return r;
    }
    // run gives back Rows, whose command tag is needed below; run_simple would only tell success
    // from failure.
    auto r = co_await conn_->run("COMMIT", {});
    if (!r) {
        conn_->drop_transaction(depth_);
        co_return std::unexpected(std::move(r.error()));
    }
    // The server answers COMMIT of a transaction in which a statement failed
    // with ROLLBACK and no error; that is a failure to commit.
    if (r->command() == "ROLLBACK") {
        co_return std::unexpected(
            Error{.kind = ErrorKind::Statement,
                  .sqlstate = "25P02",
                  .message = "the transaction was rolled back because a statement in it failed"});
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Transaction::rollback() {
    if (conn_ == nullptr || finished_) {
        co_return std::unexpected(
            Error{.kind = ErrorKind::Closed, .message = "the transaction has already ended"});
    }
    finished_ = true;
    // What was queued is never sent; when its BEGIN was among it, nothing of
    // the transaction reached the server.
    if (conn_->drop_queued() && depth_ == 1) {
        // Only the outermost transaction may stop here; a nested one still has to return the
        // server to its savepoint.
        co_return Result<void>{};
    }
    // Named SQL rather than temporaries inside the awaited expression.
    const std::string sql =
        depth_ == 1
            ? std::string("ROLLBACK")
            : fmt::format("ROLLBACK TO SAVEPOINT pelko_sp_{0}; RELEASE SAVEPOINT pelko_sp_{0}",
                          depth_);
    // ROLLBACK TO undoes the work but keeps the savepoint, hence the RELEASE sent after it.
    auto r = co_await conn_->run_simple(sql);
    if (!r) {
        conn_->drop_transaction(depth_);
    }
    co_return r;
}

asio::awaitable<Result<Transaction>> begin(Executor on) {
    if (on.conn_ == nullptr) {
        co_return std::unexpected(
            Error{.kind = ErrorKind::Closed, .message = "no connection to begin a transaction on"});
    }
    // A Connection has depth 0, so its transaction gets depth 1 and BEGIN; beginning on that one
    // gives depth 2 and SAVEPOINT pelko_sp_2.
    const int depth = on.depth_ + 1;
    const std::string sql = depth == 1 ? std::string("BEGIN") : savepoint_sql("SAVEPOINT", depth);
    auto r = co_await on.conn_->run_simple(sql);
    if (!r) {
        co_return std::unexpected(std::move(r.error()));
    }
    co_return Transaction(on.conn_, depth);
}

}  // namespace pg
