#include "conn.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pg::detail {

std::string trimmed(const char* m) {
    std::string s = m == nullptr ? std::string() : std::string(m);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

namespace {

std::string field(const PGresult* r, int code) {
    const char* v = PQresultErrorField(r, code);
    return v == nullptr ? std::string() : std::string(v);
}

// Notices (a ROLLBACK outside a transaction, a NOTICE from a migration) are
// of no use to the callers; libpq would print them to standard error.
void drop_notice(void*, const char*) {}

}  // namespace

Core::~Core() {
    boost::system::error_code ec;
    if (socket.is_open()) {
        socket.release(ec);
    }
    if (pq != nullptr) {
        PQfinish(pq);
    }
}

void ConnDeleter::operator()(Conn* c) const noexcept {
    delete c;
}

bool conninfo_parses(const char* text) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(text, &err);
    if (err != nullptr) {
        OPENSSL_cleanse(err, std::strlen(err));
        PQfreemem(err);
    }
    if (opts == nullptr) {
        return false;
    }
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        if (o->val != nullptr) {
            OPENSSL_cleanse(o->val, std::strlen(o->val));
        }
    }
    PQconninfoFree(opts);
    return true;
}

Error statement_error(const PGresult* r) {
    Error e;
    e.kind = ErrorKind::Statement;
    e.sqlstate = field(r, PG_DIAG_SQLSTATE);
    e.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
    e.message = field(r, PG_DIAG_MESSAGE_PRIMARY);
    if (e.message.empty()) {
        e.message = trimmed(PQresultErrorMessage(r));
    }
    e.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
    return e;
}

Error Conn::fail(ErrorKind kind, std::string_view what) {
    broken_ = true;
    Error e;
    e.kind = kind;
    e.message = std::string(what);
    return e;
}

Error Conn::io_error(std::string_view what) {
    std::string m = trimmed(PQerrorMessage(core_->pq));
    return fail(ErrorKind::Io, m.empty() ? what : std::string_view(m));
}

Result<void> Conn::assign_socket() {
    std::lock_guard lock(core_->socket_mutex);
    return assign_socket_locked();
}

Result<void> Conn::assign_socket_locked() {
    auto& s = core_->socket;
    boost::system::error_code ec;
    if (s.is_open()) {
        s.release(ec);
    }
    const int fd = PQsocket(core_->pq);
    if (fd < 0) {
        return std::unexpected(fail(ErrorKind::Io, "the connection has no socket"));
    }
    int family = core_->family;
    if (family == 0) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return std::unexpected(fail(ErrorKind::Io, "the connection's socket cannot be read"));
        }
        family = addr.ss_family;
    }
    s.assign(asio::generic::stream_protocol(family, SOCK_STREAM), fd, ec);
    if (ec) {
        return std::unexpected(fail(ErrorKind::Io, ec.message()));
    }
    return {};
}

Result<void> Conn::bind(const asio::any_io_executor& ex) {
    if (bound_to(ex)) {
        return {};
    }
    std::lock_guard lock(core_->socket_mutex);
    boost::system::error_code ec;
    if (core_->socket.is_open()) {
        core_->socket.release(ec);
    }
    // Move assignment carries the executor, and with it the reactor.
    core_->socket = asio::generic::stream_protocol::socket(ex);
    return assign_socket_locked();
}

bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
    return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

bool Conn::bound_to(const asio::any_io_executor& ex) const {
    // The reactor belongs to the execution context: executors that differ
    // only in what they carry (a request's log span) share it.
    return core_->socket.is_open() && same_context(core_->socket.get_executor(), ex);
}

void Conn::park() {
    std::lock_guard lock(core_->socket_mutex);
    boost::system::error_code ignored;
    if (core_->socket.is_open()) {
        core_->socket.release(ignored);
    }
    // A closed socket of the pool's own executor (the timer's), which lives
    // as long as the connection may.
    if (core_->socket.get_executor() != core_->timer.get_executor()) {
        core_->socket = asio::generic::stream_protocol::socket(core_->timer.get_executor());
    }
}

namespace {

// Called with the watch lock held and no wait pending.
void watch(const std::shared_ptr<Core>& core) {
    core->watch_pending = true;
    const auto generation = ++core->watch_generation;
    core->timer.expires_at(core->deadline);
    core->timer.async_wait([c = core, generation](boost::system::error_code ec) {
        std::lock_guard lock(c->watch_mutex);
        if (generation != c->watch_generation) {
            return;  // replaced by a later watch
        }
        c->watch_pending = false;
        if (ec || c->closing || c->deadline == Clock::time_point{}) {
            return;
        }
        if (Clock::now() < c->deadline) {
            watch(c);  // a later statement's deadline
            return;
        }
        c->timed_out.store(true);
        std::lock_guard socket_lock(c->socket_mutex);
        boost::system::error_code ignored;
        c->socket.cancel(ignored);
    });
}

}  // namespace

Conn::~Conn() {
    {
        std::lock_guard lock(core_->watch_mutex);
        core_->closing = true;
        if (core_->watch_pending) {
            core_->timer.cancel();
        }
    }
    // The core may outlive this (its deadline handler holds it) and go on
    // the timer's thread: the socket leaves whichever reactor it was bound
    // to now, while that reactor is surely still there.
    std::lock_guard lock(core_->socket_mutex);
    boost::system::error_code ignored;
    if (core_->socket.is_open()) {
        core_->socket.release(ignored);
    }
    core_->socket = asio::generic::stream_protocol::socket(core_->timer.get_executor());
}

void Conn::arm(std::chrono::milliseconds limit) {
    arm_until(Clock::now() + limit);
}

void Conn::arm_until(Clock::time_point deadline) {
    auto& core = *core_;
    std::lock_guard lock(core.watch_mutex);
    core.timed_out.store(false);
    core.deadline = deadline;
    if (!core.watch_pending) {
        watch(core_);
    } else if (core.timer.expiry() > core.deadline) {
        // A shorter limit than the pending watch: move the watch earlier
        // (expires_at cancels the pending wait).
        watch(core_);
    }
}

void Conn::disarm() {
    std::lock_guard lock(core_->watch_mutex);
    core_->deadline = Clock::time_point{};
}

asio::awaitable<Result<void>> Conn::wait(Wait w) {
    boost::system::error_code ec;
    auto& s = core_->socket;
    if (w == Wait::Read) {
        // A one-byte peek rather than a readiness wait: Asio tries it at once,
        // so readiness that arrived before the wait was queued is never lost.
        char byte = 0;
        co_await s.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
        // Registering afresh makes the reactor look at the socket's current
        // state, for the same reason.
        if (auto a = assign_socket(); !a) {
            co_return std::unexpected(std::move(a.error()));
        }
        co_await s.async_wait(asio::socket_base::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
    }
    if (core_->timed_out.load()) {
        co_return std::unexpected(fail(ErrorKind::Timeout, "the statement passed its deadline"));
    }
    if (ec == asio::error::operation_aborted) {
        co_return std::unexpected(
            fail(ErrorKind::Cancelled, "the wait on the connection was cancelled"));
    }
    // Any other outcome (data, end of stream, reset) is for libpq to read.
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Conn::flush_out() {
    PGconn* pq = core_->pq;
    boost::system::error_code ec;
    for (int r = PQflush(pq); r != 0; r = PQflush(pq)) {
        if (r < 0) {
            co_return std::unexpected(io_error("the statement could not be sent"));
        }
        // Registering afresh makes the reactor look at the socket's current
        // state, so a readiness that came before the wait is not lost.
        if (auto a = assign_socket(); !a) {
            co_return std::unexpected(std::move(a.error()));
        }
        co_await core_->socket.async_wait(asio::socket_base::wait_write,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (auto e = after_wait(ec)) {
            co_return std::unexpected(std::move(*e));
        }
        // The server may be sending while it waits for the rest of ours.
        if (PQconsumeInput(pq) == 0) {
            co_return std::unexpected(io_error("the connection was lost"));
        }
    }
    co_return Result<void>{};
}

asio::awaitable<Result<ConnPtr>> Conn::open(asio::any_io_executor ex, const char* conninfo,
                                            std::chrono::milliseconds limit,
                                            std::chrono::milliseconds statement_limit) {
    ConnPtr c(new Conn(ex));
    // The waits while connecting complete on the connecting task's own
    // thread; the deadline watch stays with `ex`.
    const auto here = co_await asio::this_coro::executor;
    c->core_->socket = asio::generic::stream_protocol::socket(here);
    c->statement_limit_ = statement_limit;
    const char* keywords[] = {"dbname", nullptr};
    const char* values[] = {conninfo, nullptr};
    PGconn* pq = PQconnectStartParams(keywords, values, 1);
    c->core_->pq = pq;
    auto connect_error = [&](std::string message) {
        Error e;
        e.kind = ErrorKind::Connect;
        e.message = std::move(message);
        return e;
    };
    if (pq == nullptr) {
        co_return std::unexpected(connect_error("out of memory"));
    }
    if (PQstatus(pq) == CONNECTION_BAD) {
        co_return std::unexpected(connect_error(trimmed(PQerrorMessage(pq))));
    }
    PQsetNoticeProcessor(pq, drop_notice, nullptr);
    c->arm(limit);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) {
            c->disarm();
            co_return std::unexpected(connect_error(trimmed(PQerrorMessage(pq))));
        }
        // libpq may move to another socket between steps (next host, or a
        // retry without TLS), so the socket is looked up at every step.
        if (auto a = c->assign_socket(); !a) {
            c->disarm();
            co_return std::unexpected(connect_error(a.error().message));
        }
        Result<void> w;
        if (st != PGRES_POLLING_READING || !c->tls_pending()) {
            w = co_await c->wait(st == PGRES_POLLING_READING ? Wait::Read : Wait::Write);
        }
        if (!w && is_cancelled(w.error())) {
            // Its task gave the connection up: nothing failed to connect.
            c->disarm();
            co_return std::unexpected(std::move(w.error()));
        }
        if (!w) {
            c->disarm();
            co_return std::unexpected(connect_error(w.error().kind == ErrorKind::Timeout
                                                        ? "the connection was not made in time"
                                                        : w.error().message));
        }
        st = PQconnectPoll(pq);
    }
    c->disarm();
    if (PQsetnonblocking(pq, 1) != 0) {
        co_return std::unexpected(connect_error(trimmed(PQerrorMessage(pq))));
    }
    if (auto a = c->assign_socket(); !a) {
        co_return std::unexpected(connect_error(a.error().message));
    }
    // The socket is final now: later registrations need not read it again.
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(PQsocket(pq), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            co_return std::unexpected(connect_error("the connection's socket cannot be read"));
        }
        c->core_->family = addr.ss_family;
    }
    c->broken_ = false;
    c->created_ = Clock::now();
    c->last_used_ = c->created_;
    co_return c;
}

namespace {}  // namespace

std::optional<Error> Conn::after_wait(const boost::system::error_code& ec) {
    if (core_->timed_out.load()) {
        return fail(ErrorKind::Timeout, "the statement passed its deadline");
    }
    if (ec == asio::error::operation_aborted) {
        return fail(ErrorKind::Cancelled, "the wait on the connection was cancelled");
    }
    // Any other outcome (data, end of stream, reset) is for libpq to read.
    return std::nullopt;
}

asio::awaitable<Result<void>> Conn::undo_dropped() {
    const int level = std::exchange(pending_rollback_, 0);
    if (level == 0) {
        co_return Result<void>{};
    }
    std::string sql = level <= 1 ? std::string("ROLLBACK")
                                 : fmt::format(
                                       "ROLLBACK TO SAVEPOINT pelko_sp_{0}; "
                                       "RELEASE SAVEPOINT pelko_sp_{0}",
                                       level);
    auto r = co_await run_simple(sql);
    if (!r) {
        broken_ = true;
    }
    co_return r;
}

// One statement from send to its last result, in one coroutine: the waits
// are written out here rather than called, since every frame costs.
Conn::InFlight::~InFlight() {
    c.disarm();
    c.busy_ = false;
    if (!done) {
        c.broken_ = true;
    }
}

// A statement this connection prepared that the server will no longer run
// as it was prepared: gone (26000), or its plan would now return other
// columns after a schema change (0A000 from the plan's revalidation; told
// by the reporting function, since the server may translate the message).
bool stale_statement(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (state == nullptr) {
        return false;
    }
    if (std::strcmp(state, "26000") == 0) {
        return true;
    }
    const char* where = PQresultErrorField(r, PG_DIAG_SOURCE_FUNCTION);
    return std::strcmp(state, "0A000") == 0 && where != nullptr &&
           std::strcmp(where, "RevalidateCachedQuery") == 0;
}

// Whether a command let go of every prepared statement of the session.
bool drops_prepared_statements(const PGresult* r) {
    const char* tag = PQcmdStatus(const_cast<PGresult*>(r));
    return tag != nullptr &&
           (std::strcmp(tag, "DISCARD ALL") == 0 || std::strcmp(tag, "DEALLOCATE ALL") == 0);
}

asio::awaitable<Result<void>> Conn::deallocate(std::chrono::milliseconds limit) {
    auto names = cache_.take_closing();
    if (names.empty()) {
        co_return Result<void>{};
    }
    std::string sql;
    for (const auto& n : names) {
        sql += fmt::format("DEALLOCATE {};", n);
    }
    auto r = co_await run_simple_within(sql, limit);
    // A statement already gone on the server is no loss; a broken
    // connection is.
    if (!r && broken_) {
        co_return r;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Conn::settle(std::chrono::milliseconds limit) {
    if (pending_rollback_ != 0) {
        if (auto u = co_await undo_dropped(); !u) {
            co_return u;
        }
    }
    if (PQtransactionStatus(core_->pq) == PQTRANS_IDLE) {
        co_return co_await deallocate(limit);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<Rows>> Conn::statement(Conn* self, bool simple, std::string_view sql,
                                              ParamView params, std::chrono::milliseconds limit) {
    if (self == nullptr) {
        co_return std::unexpected(Error{.kind = ErrorKind::Closed,
                                        .message = "no connection (moved from or never opened)"});
    }
    Conn& c = *self;
    if (c.broken_ || c.core_->pq == nullptr) {
        co_return std::unexpected(
            Error{.kind = ErrorKind::Closed, .message = "the connection is closed or broken"});
    }
    if (c.busy_) {
        co_return std::unexpected(Error{
            .kind = ErrorKind::Closed, .message = "the connection is already running a statement"});
    }
    // Statements queued ahead of this one go out with it (below), after what
    // the connection does first on its own; taken now, so that those steps
    // do not send them.
    std::vector<Queued> queued = std::exchange(c.queued_, {});
    c.begin_queued_ = false;
    if (c.pending_rollback_ != 0) {
        if (auto u = co_await c.undo_dropped(); !u) {
            co_return std::unexpected(std::move(u.error()));
        }
    }
    // Statements let go of are deallocated between transactions, where a
    // failure cannot end the caller's transaction: before any statement
    // that starts outside one (a BEGIN too, so that a connection used only
    // for transactions lets them go as well). The deallocation takes the
    // names first, so it does not come back here.
    if (PQtransactionStatus(c.core_->pq) == PQTRANS_IDLE) {
        if (auto d = co_await c.deallocate(limit); !d) {
            co_return std::unexpected(std::move(d.error()));
        }
    }
    if (!queued.empty()) {
        if (!simple) {
            co_return co_await pipelined(c, std::move(queued), &sql, params, limit);
        }
        // The simple protocol has no place in a pipeline: the queued ones go
        // first, on their own.
        auto sent = co_await pipelined(c, std::move(queued), nullptr, {}, limit);
        if (!sent) {
            co_return sent;
        }
    }
    // The waits below complete on the thread of the task that runs the
    // statement, without a hand-off from the pool's threads.
    const auto ex = co_await asio::this_coro::executor;
    if (auto b = c.bind(ex); !b) {
        co_return std::unexpected(std::move(b.error()));
    }
    PGconn* pq = c.core_->pq;
    auto& socket = c.core_->socket;
    c.busy_ = true;
    c.arm(limit);
    InFlight guard{c};
    // Outside a transaction a statement refused for a stale plan had no
    // effect: it is prepared afresh and run once more, within the same
    // deadline. Inside one the transaction has failed with it.
    const bool may_retry = PQtransactionStatus(pq) == PQTRANS_IDLE;
    Result<Rows> out{Rows{}};
    for (int attempt = 0;; ++attempt) {
        // The extended protocol runs a named statement of this connection:
        // prepared on first use, in one round trip with its first run
        // (pipelined, with one sync at the end), and only bound and executed
        // after that.
        std::string_view key;
        bool prepared = false;   // a statement prepared before, run again
        bool preparing = false;  // prepared now, then run
        std::string name;
        int sent = 0;
        if (simple) {
            c.sql_.assign(sql);
            sent = PQsendQuery(pq, c.sql_.c_str());
        } else if (!kept_prepared(sql, params.count)) {
            c.sql_.assign(sql);
            sent = PQsendQueryParams(pq, c.sql_.c_str(), params.count, params.types, params.values,
                                     params.lengths, params.formats, 1);
        } else {
            key = c.cache_.key(sql, params.count, params.types);
            if (const std::string* known = c.cache_.find(key)) {
                prepared = true;
                sent = PQsendQueryPrepared(pq, known->c_str(), params.count, params.values,
                                           params.lengths, params.formats, 1);
            } else {
                preparing = true;
                name = c.cache_.next_name();
                c.sql_.assign(sql);
                sent = PQenterPipelineMode(pq) == 1 &&
                       PQsendPrepare(pq, name.c_str(), c.sql_.c_str(), params.count,
                                     params.types) == 1 &&
                       PQsendQueryPrepared(pq, name.c_str(), params.count, params.values,
                                           params.lengths, params.formats, 1) == 1 &&
                       PQpipelineSync(pq) == 1;
            }
        }
        if (sent == 0) {
            co_return std::unexpected(c.io_error("the statement could not be sent"));
        }
        auto flushed = co_await c.flush_out();
        if (!flushed) {
            co_return std::unexpected(std::move(flushed.error()));
        }
        boost::system::error_code ec;
        out = Rows{};
        bool failed = false;
        bool stale = false;
        bool stale_exists = false;
        // In a pipeline: 0 while the prepare's results come, 1 the
        // statement's, 2 until the sync's.
        int part = 0;
        for (;;) {
            while (PQisBusy(pq) != 0) {
                // Bytes TLS has already taken off the socket never make it
                // readable again: read those before waiting.
                if (!c.tls_pending()) {
                    // A one-byte peek rather than a readiness wait: Asio tries it
                    // at once, so readiness that came before the wait was queued
                    // is never lost.
                    char byte = 0;
                    std::tie(ec, std::ignore) = co_await socket.async_receive(
                        asio::buffer(&byte, 1), asio::socket_base::message_peek,
                        asio::as_tuple(asio::deferred));
                    if (auto e = c.after_wait(ec)) {
                        co_return std::unexpected(std::move(*e));
                    }
                }
                if (PQconsumeInput(pq) == 0) {
                    co_return std::unexpected(c.io_error("the connection was lost"));
                }
            }
            PGresult* raw = PQgetResult(pq);
            if (raw == nullptr) {
                if (!preparing || PQstatus(pq) == CONNECTION_BAD) {
                    break;
                }
                if (++part > 2) {
                    co_return std::unexpected(
                        c.fail(ErrorKind::Io, "the pipeline ended without its sync"));
                }
                continue;
            }
            ResultPtr r(raw);
            const auto status = PQresultStatus(raw);
            if (status == PGRES_PIPELINE_SYNC) {
                break;
            }
            if (preparing && part == 0) {
                if (status == PGRES_COMMAND_OK) {
                    c.cache_.add(key, name);
                } else if (!failed) {
                    // Not prepared, so nothing is kept: the next use tries again.
                    out = std::unexpected(
                        status == PGRES_FATAL_ERROR
                            ? statement_error(raw)
                            : c.fail(ErrorKind::Io, trimmed(PQresultErrorMessage(raw))));
                    failed = true;
                }
                continue;
            }
            switch (status) {
                case PGRES_TUPLES_OK:
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    if (drops_prepared_statements(raw)) {
                        c.cache_.clear();
                    }
                    if (!failed && !simple) {
                        out = Rows(std::move(r));
                    }
                    break;
                case PGRES_PIPELINE_ABORTED:
                    break;  // skipped after the prepare failed
                case PGRES_FATAL_ERROR:
                    if (!failed) {
                        if (prepared && stale_statement(raw)) {
                            stale = true;
                            stale_exists = std::strcmp(PQresultErrorField(raw, PG_DIAG_SQLSTATE),
                                                       "26000") != 0;
                        }
                        out = std::unexpected(statement_error(raw));
                        failed = true;
                    }
                    break;
                case PGRES_COPY_IN:
                case PGRES_COPY_OUT:
                case PGRES_COPY_BOTH:
                    co_return std::unexpected(c.fail(ErrorKind::Io, "COPY is not supported"));
                default:
                    if (!failed) {
                        out = std::unexpected(
                            c.fail(ErrorKind::Io, trimmed(PQresultErrorMessage(raw))));
                        failed = true;
                    }
                    break;
            }
        }
        if (PQstatus(pq) == CONNECTION_BAD) {
            c.broken_ = true;
            if (out) {
                co_return std::unexpected(c.io_error("the connection was lost"));
            }
            // A server-side end of the session (e.g. 57P01) keeps its SQLSTATE
            // but counts as a failure of the connection.
            out.error().kind = ErrorKind::Io;
            break;
        }
        if (preparing && PQexitPipelineMode(pq) != 1) {
            co_return std::unexpected(c.io_error("the pipeline did not end"));
        }
        if (stale) {
            c.cache_.drop(key, stale_exists);
            if (may_retry && attempt == 0 && PQtransactionStatus(pq) == PQTRANS_IDLE) {
                continue;
            }
        }
        break;
    }
    guard.done = !c.broken_;
    c.touch();
    co_return out;
}

void Conn::queue(std::string_view sql, ParamView params, bool begins,
                 std::shared_ptr<Result<Rows>> answer) {
    Queued q;
    q.answer = std::move(answer);
    q.sql.assign(sql);
    const auto n = static_cast<std::size_t>(params.count);
    q.types.assign(params.types, params.types + n);
    q.lengths.assign(params.lengths, params.lengths + n);
    q.formats.assign(params.formats, params.formats + n);
    for (std::size_t i = 0; i < n; ++i) {
        if (params.lengths[i] >= 0) {
            q.bytes.append(params.values[i], static_cast<std::size_t>(params.lengths[i]));
        }
    }
    queued_.push_back(std::move(q));
    begin_queued_ = begin_queued_ || begins;
}

bool Conn::drop_queued() {
    queued_.clear();
    return std::exchange(begin_queued_, false);
}

asio::awaitable<Result<Rows>> Conn::pipelined(Conn& c, std::vector<Queued> queued,
                                              const std::string_view* last, ParamView params,
                                              std::chrono::milliseconds limit) {
    const auto ex = co_await asio::this_coro::executor;
    if (auto b = c.bind(ex); !b) {
        co_return std::unexpected(std::move(b.error()));
    }
    PGconn* pq = c.core_->pq;
    auto& socket = c.core_->socket;
    c.busy_ = true;
    c.arm(limit);
    InFlight guard{c};

    // One entry per statement sent, in order. A text met for the first time
    // is prepared in the same pipeline, once, however often it is queued.
    struct Item {
        std::string key;
        std::string name;
        bool preparing = false;
    };
    std::vector<Item> items(queued.size() + (last != nullptr ? 1 : 0));
    auto send = [&](std::size_t i, std::string_view text, ParamView p) {
        Item& item = items[i];
        if (!kept_prepared(text, p.count)) {
            c.sql_.assign(text);
            return PQsendQueryParams(pq, c.sql_.c_str(), p.count, p.types, p.values, p.lengths,
                                     p.formats, 1) == 1;
        }
        item.key.assign(c.cache_.key(text, p.count, p.types));
        const std::string* name = c.cache_.find(item.key);
        for (std::size_t j = 0; name == nullptr && j < i; ++j) {
            if (items[j].preparing && items[j].key == item.key) {
                name = &items[j].name;
            }
        }
        if (name == nullptr) {
            item.preparing = true;
            item.name = c.cache_.next_name();
            c.sql_.assign(text);
            if (PQsendPrepare(pq, item.name.c_str(), c.sql_.c_str(), p.count, p.types) != 1) {
                return false;
            }
            name = &item.name;
        }
        return PQsendQueryPrepared(pq, name->c_str(), p.count, p.values, p.lengths, p.formats, 1) ==
               1;
    };
    bool sent = PQenterPipelineMode(pq) == 1;
    std::vector<const char*> values;
    for (std::size_t i = 0; sent && i < queued.size(); ++i) {
        const Queued& q = queued[i];
        values.assign(q.lengths.size(), nullptr);
        std::size_t at = 0;
        for (std::size_t k = 0; k < q.lengths.size(); ++k) {
            if (q.lengths[k] >= 0) {
                values[k] = q.bytes.data() + at;
                at += static_cast<std::size_t>(q.lengths[k]);
            }
        }
        const ParamView p{static_cast<int>(q.lengths.size()), q.types.data(), values.data(),
                          q.lengths.data(), q.formats.data()};
        sent = send(i, q.sql, p);
    }
    if (sent && last != nullptr) {
        sent = send(queued.size(), *last, params);
    }
    if (!sent || PQpipelineSync(pq) != 1) {
        co_return std::unexpected(c.io_error("the statement could not be sent"));
    }
    auto flushed = co_await c.flush_out();
    if (!flushed) {
        co_return std::unexpected(std::move(flushed.error()));
    }
    boost::system::error_code ec;

    // The next result, once it is in; null ends each statement's (and the
    // prepare's) results.
    auto next = [&]() -> asio::awaitable<Result<ResultPtr>> {
        while (PQisBusy(pq) != 0) {
            if (!c.tls_pending()) {
                char byte = 0;
                std::tie(ec, std::ignore) = co_await socket.async_receive(
                    asio::buffer(&byte, 1), asio::socket_base::message_peek,
                    asio::as_tuple(asio::deferred));
                if (auto e = c.after_wait(ec)) {
                    co_return std::unexpected(std::move(*e));
                }
            }
            if (PQconsumeInput(pq) == 0) {
                co_return std::unexpected(c.io_error("the connection was lost"));
            }
        }
        co_return ResultPtr(PQgetResult(pq));
    };
    Result<Rows> out{Rows{}};
    bool failed = false;
    auto fail_with = [&](Result<Rows> e) {
        if (!failed) {
            out = std::move(e);
            failed = true;
        }
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        for (int part = item.preparing ? 0 : 1; part < 2; ++part) {
            for (;;) {
                auto got = co_await next();
                if (!got) {
                    co_return std::unexpected(std::move(got.error()));
                }
                if (!*got) {
                    break;
                }
                PGresult* raw = got->get();
                const auto status = PQresultStatus(raw);
                if (part == 0) {
                    if (status == PGRES_COMMAND_OK) {
                        c.cache_.add(item.key, item.name);
                    } else if (status == PGRES_FATAL_ERROR) {
                        fail_with(std::unexpected(statement_error(raw)));
                    } else if (status != PGRES_PIPELINE_ABORTED) {
                        fail_with(std::unexpected(
                            c.fail(ErrorKind::Io, trimmed(PQresultErrorMessage(raw)))));
                    }
                    continue;
                }
                switch (status) {
                    case PGRES_TUPLES_OK:
                    case PGRES_COMMAND_OK:
                    case PGRES_EMPTY_QUERY:
                        if (drops_prepared_statements(raw)) {
                            c.cache_.clear();
                        }
                        if (!failed && last != nullptr && i + 1 == items.size()) {
                            out = Rows(std::move(*got));
                        } else if (i < queued.size() && queued[i].answer) {
                            *queued[i].answer = Rows(std::move(*got));
                        }
                        break;
                    case PGRES_PIPELINE_ABORTED:
                        // Skipped after an earlier one failed: that failure
                        // is its answer too.
                        if (i < queued.size() && queued[i].answer && failed) {
                            *queued[i].answer = std::unexpected(out.error());
                        }
                        break;
                    case PGRES_FATAL_ERROR:
                        // A statement prepared before that the server no
                        // longer runs as prepared is prepared afresh next
                        // time; here its transaction has failed with it.
                        if (!failed && !item.preparing && stale_statement(raw)) {
                            c.cache_.drop(item.key,
                                          std::strcmp(PQresultErrorField(raw, PG_DIAG_SQLSTATE),
                                                      "26000") != 0);
                        }
                        if (i < queued.size() && queued[i].answer) {
                            *queued[i].answer = std::unexpected(statement_error(raw));
                        }
                        fail_with(std::unexpected(statement_error(raw)));
                        break;
                    case PGRES_COPY_IN:
                    case PGRES_COPY_OUT:
                    case PGRES_COPY_BOTH:
                        co_return std::unexpected(c.fail(ErrorKind::Io, "COPY is not supported"));
                    default:
                        fail_with(std::unexpected(
                            c.fail(ErrorKind::Io, trimmed(PQresultErrorMessage(raw)))));
                        break;
                }
            }
            if (PQstatus(pq) == CONNECTION_BAD) {
                break;
            }
        }
        if (PQstatus(pq) == CONNECTION_BAD) {
            break;
        }
    }
    if (PQstatus(pq) != CONNECTION_BAD) {
        auto synced = co_await next();
        if (!synced) {
            co_return std::unexpected(std::move(synced.error()));
        }
        if (!*synced || PQresultStatus(synced->get()) != PGRES_PIPELINE_SYNC) {
            co_return std::unexpected(c.fail(ErrorKind::Io, "the pipeline ended without its sync"));
        }
    }
    if (PQstatus(pq) == CONNECTION_BAD) {
        c.broken_ = true;
        if (out) {
            co_return std::unexpected(c.io_error("the connection was lost"));
        }
        out.error().kind = ErrorKind::Io;
        co_return out;
    }
    if (PQexitPipelineMode(pq) != 1) {
        co_return std::unexpected(c.io_error("the pipeline did not end"));
    }
    guard.done = !c.broken_;
    c.touch();
    co_return out;
}

asio::awaitable<Result<void>> Conn::run_simple_within(std::string_view sql,
                                                      std::chrono::milliseconds limit) {
    auto out = co_await statement(this, true, sql, {}, limit);
    if (!out) {
        co_return std::unexpected(std::move(out.error()));
    }
    co_return Result<void>{};
}

bool Conn::tls_pending() const {
    auto* ssl = static_cast<SSL*>(PQsslStruct(core_->pq, "OpenSSL"));
    return ssl != nullptr && SSL_has_pending(ssl) == 1;
}

bool Conn::looks_alive() {
    if (broken_ || busy_ || PQstatus(core_->pq) != CONNECTION_OK) {
        return false;
    }
    pollfd p{};
    p.fd = PQsocket(core_->pq);
    p.events = POLLIN;
    if (p.fd < 0 || ::poll(&p, 1, 0) < 0) {
        broken_ = true;
        return false;
    }
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        broken_ = true;
        return false;
    }
    if ((p.revents & POLLIN) != 0) {
        // Something arrived while idle: a notice, or the server's last words
        // before it closed the session. libpq tells which.
        if (PQconsumeInput(core_->pq) == 0 || PQstatus(core_->pq) != CONNECTION_OK) {
            broken_ = true;
            return false;
        }
        while (PGnotify* n = PQnotifies(core_->pq)) {
            PQfreemem(n);
        }
    }
    return true;
}

bool Conn::left_open() const {
    const auto st = PQtransactionStatus(core_->pq);
    return pending_rollback_ != 0 || session_locks_ > 0 || st == PQTRANS_INTRANS ||
           st == PQTRANS_INERROR;
}

bool Conn::needs_round_trip(bool ping) const {
    return ping || pending_rollback_ != 0 || session_locks_ > 0 ||
           PQtransactionStatus(core_->pq) != PQTRANS_IDLE;
}

asio::awaitable<bool> Conn::ready_for_use(bool ping, std::chrono::milliseconds limit) {
    if (!looks_alive()) {
        co_return false;
    }
    std::string sql;
    const auto st = PQtransactionStatus(core_->pq);
    if (pending_rollback_ != 0 || st == PQTRANS_INTRANS || st == PQTRANS_INERROR) {
        pending_rollback_ = 0;
        sql += "ROLLBACK;";
    }
    if (session_locks_ > 0) {
        session_locks_ = 0;
        sql += "SELECT pg_catalog.pg_advisory_unlock_all();";
    }
    if (sql.empty() && !ping) {
        co_return true;
    }
    auto r = co_await run_simple_within(sql, limit);
    co_return r.has_value() && PQtransactionStatus(core_->pq) == PQTRANS_IDLE;
}

PGTransactionStatusType Conn::transaction_status() const {
    return PQtransactionStatus(core_->pq);
}

int Conn::backend_pid() const {
    return PQbackendPID(core_->pq);
}

void Conn::drop_transaction(int level) {
    // A transaction whose BEGIN never went out left nothing to undo.
    if (drop_queued() && level == 1) {
        return;
    }
    if (pending_rollback_ == 0 || level < pending_rollback_) {
        pending_rollback_ = level;
    }
}

}  // namespace pg::detail
