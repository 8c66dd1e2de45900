#include "pg/pool.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pipeline.hpp"
#include "pool_state.hpp"

namespace pg {

namespace detail {

SecretText::SecretText(std::string_view text) : buf_(text.begin(), text.end()) {
    buf_.push_back('\0');
}

SecretText::~SecretText() {
    OPENSSL_cleanse(buf_.data(), buf_.size());
}

ReaderThread::ReaderThread()
    : context_(std::make_shared<asio::io_context>(1)),
      work_(context_->get_executor()),
      ending_(std::make_shared<Ending>()) {
    thread_ = std::thread([context = context_, ending = ending_] {
        pthread_setname_np(pthread_self(), "pg-reader");
        context->run();
        {
            std::lock_guard lock(ending->m);
            ending->over = true;
        }
        ending->cv.notify_all();
    });
}

ReaderThread::~ReaderThread() {
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Its last owner went in one of its own handlers: the thread ends
        // once that returns, and takes the context with it.
        thread_.detach();
        return;
    }
    // Nothing of the pool is left in use by now (every shared connection,
    // lent connection and waiter holds it), so the context runs out of work
    // at once; unless a completion of one of its channels still waits in a
    // caller's context that was stopped and is destroyed only after the
    // pool (the work it tracks here goes with it). Waiting for that would
    // never end: the thread is then left to end on its own, with its
    // context, once that work is gone.
    bool over = false;
    {
        std::unique_lock lock(ending_->m);
        over = ending_->cv.wait_for(lock, kReaderEndLimit, [&] { return ending_->over; });
    }
    if (over) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

PoolState::PoolState(asio::any_io_executor e, std::string_view conninfo, PoolSettings s)
    : settings(std::move(s)),
      text(conninfo),
      reader(settings.pipeline_depth > 1 ? std::make_unique<ReaderThread>() : nullptr),
      ex(reader ? reader->executor() : std::move(e)),
      reader_ex(reader ? ex : asio::any_io_executor()),
      reader_context(reader ? &asio::query(reader_ex, asio::execution::context) : nullptr),
      reaper(asio::make_strand(ex)),
      home_watch(ex) {}

PoolState::~PoolState() {
    boost::system::error_code ignored;
    reaper.cancel();
    home_watch.cancel();
    // Idle connections may rest on the reader's reactor: they go first.
    idle.clear();
}

namespace {

using Clock = std::chrono::steady_clock;

// How often idle connections are looked over for the idle and lifetime
// limits (more often when those limits are short).
constexpr std::chrono::milliseconds kReapInterval{30'000};

bool expired(const PoolSettings& s, const Conn& c, Clock::time_point now) {
    return now - c.last_used() >= s.idle_limit || now - c.created() >= s.lifetime;
}

// Frees a counted place in the pool: the first waiter may open a connection
// in it. Called with the lock held.
void free_slot_locked(PoolState& s) {
    if (!s.waiters.empty() && !s.closed) {
        auto w = std::move(s.waiters.front());
        s.waiters.pop_front();
        w->slot = true;
        w->served = true;
        w->signal.try_send(boost::system::error_code{});
        return;  // the place passes to the waiter
    }
    --s.open;
}

void discard(PoolState& s, ConnPtr c) {
    {
        std::lock_guard lock(s.m);
        free_slot_locked(s);
    }
    c.reset();
}

void reap(PoolState& s) {
    std::vector<ConnPtr> gone;
    {
        std::lock_guard lock(s.m);
        const auto now = Clock::now();
        // The idle limit spares the fewest kept open; the lifetime does not.
        std::size_t spare =
            s.open > s.settings.min_connections ? s.open - s.settings.min_connections : 0;
        auto keep = std::stable_partition(s.idle.begin(), s.idle.end(), [&](const ConnPtr& c) {
            if (now - c->created() >= s.settings.lifetime) {
                return false;
            }
            if (now - c->last_used() >= s.settings.idle_limit && spare > 0) {
                --spare;
                return false;
            }
            return true;
        });
        for (auto it = keep; it != s.idle.end(); ++it) {
            gone.push_back(std::move(*it));
        }
        s.idle.erase(keep, s.idle.end());
        s.open -= gone.size();
    }
}

void schedule_reap(const std::shared_ptr<PoolState>& s) {
    const auto interval =
        std::min({kReapInterval, s->settings.idle_limit / 2, s->settings.lifetime / 2});
    s->reaper.expires_after(std::max(interval, std::chrono::milliseconds(1)));
    s->reaper.async_wait([w = std::weak_ptr<PoolState>(s)](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        auto s = w.lock();
        if (!s) {
            return;
        }
        reap(*s);
        bool closed = false;
        {
            std::lock_guard lock(s->m);
            closed = s->closed;
        }
        if (!closed) {
            schedule_reap(s);
        }
    });
}

// Refused logins, unknown databases and bad options are answered by the
// server or libpq at once and will not change by waiting; an unreachable
// server, a refused or reset socket and a server that is starting up are
// worth another try. What libpq quotes in its message (a socket folder, a
// host, a user or database name) is left out of the judgement: a socket in
// a folder whose name holds "SSL" is still a server that is not up yet.
bool transient(const Error& e) {
    std::string m;
    bool quoted = false;
    for (const char c : e.message) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted) {
            m += c;
        }
    }
    auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
    if (has("starting up") || has("shutting down") || has("not yet accepting") ||
        has("recovery mode") || has("too many clients")) {
        return true;
    }
    if (has("FATAL") || has("password") || has("authentication") || has("invalid") ||
        has("does not exist") || has("permission denied") || has("certificate") || has("SSL")) {
        return false;
    }
    return true;
}

Error pool_error(ErrorKind kind, std::string message) {
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

Error given_up_error() {
    return pool_error(ErrorKind::Cancelled, "the wait on the connection was cancelled");
}

// A counted place in the pool while its borrower checks or opens the
// connection in it: freed, with the connection, should the borrower end by
// an exception (Asio throws at a cancelled task's next wait, and a
// cancellation that comes after a wait completed and before its task went
// on is seen only there), unless it was handed on.
class HeldPlace {
  public:
    HeldPlace(PoolState& s, ConnPtr& c) : s_(&s), c_(&c) {}
    HeldPlace(const HeldPlace&) = delete;
    HeldPlace& operator=(const HeldPlace&) = delete;
    ~HeldPlace() {
        if (s_ != nullptr) {
            c_->reset();
            std::lock_guard lock(s_->m);
            free_slot_locked(*s_);
        }
    }
    // The place goes on with the connection, or was freed some other way.
    void hand_on() { s_ = nullptr; }

  private:
    PoolState* s_;
    ConnPtr* c_;
};

// A waiter whose task gave up: out of the queue, and what it was handed (a
// connection, the right to open one, a statement sent for it) goes on.
void let_go(PoolState& s, Waiter& w) {
    ConnPtr handed;
    std::shared_ptr<Shared> joined;
    std::shared_ptr<Call> sent;
    {
        std::lock_guard lock(s.m);
        std::erase_if(s.waiters, [&](const auto& q) { return q.get() == &w; });
        handed = std::move(w.conn);
        joined = std::move(w.join);
        sent = std::move(w.call);
        if (std::exchange(w.slot, false)) {
            free_slot_locked(s);
        }
    }
    if (handed) {
        give_back(s, std::move(handed));
    }
    if (joined && sent) {
        joined->abandon(*sent);
    }
}

// How often the first waiter may be passed over for a later one.
constexpr int kPassOvers = 4;
// How far behind the first waiter one is looked for.
constexpr std::size_t kLookAhead = 16;

// The waiter a given-back connection goes to: the first in arrival order,
// or one a little behind it whose task runs on the context the connection
// is bound to (that of the task giving it back), which then goes on on this
// thread without waking another. The first is passed over only a few
// times, so no waiter waits long for it. Called with the lock held and
// waiters present.
std::deque<std::shared_ptr<Waiter>>::iterator waiter_for(PoolState& s, const Conn& c) {
    auto first = s.waiters.begin();
    if ((*first)->passed_over >= kPassOvers || c.bound_to((*first)->task)) {
        return first;
    }
    const auto end = s.waiters.size() > kLookAhead ? first + kLookAhead : s.waiters.end();
    for (auto it = first + 1; it != end; ++it) {
        if (c.bound_to((*it)->task)) {
            ++(*first)->passed_over;
            return it;
        }
    }
    return first;
}

// Whether a connection may stay registered where it is while idle: with the
// reader's reactor, which goes only after the idle connections, and where
// it carries statements again without registering afresh.
bool resting_place(const PoolState& s, const Conn& c) {
    return s.reader && c.bound_to(s.reader_ex);
}

// What a borrower left open on a connection it gave back is undone on the
// pool's own executor; the connection stays lent (counted in `open`, in no
// one's hands) until then, and is given back afresh once clean. One whose
// undo failed goes, and its place passes on.
asio::awaitable<void> undo_and_give_back(std::shared_ptr<PoolState> state, ConnPtr c) {
    const bool clean = co_await c->ready_for_use(false, state->settings.statement_limit);
    if (!clean) {
        discard(*state, std::move(c));
        co_return;
    }
    give_back(*state, std::move(c));
}

}  // namespace

void give_back(PoolState& s, ConnPtr c, const Shared* leaving) {
    const auto now = Clock::now();
    const bool keep = !c->broken() && !c->busy() && c->transaction_status() != PQTRANS_ACTIVE &&
                      c->transaction_status() != PQTRANS_UNKNOWN &&
                      now - c->created() < s.settings.lifetime;
    std::shared_ptr<Shared> serving;
    std::vector<std::shared_ptr<Waiter>> claimed;
    std::shared_ptr<PoolState> undo;
    bool kept = false;
    {
        std::lock_guard lock(s.m);
        if (leaving != nullptr) {
            std::erase_if(s.shared, [&](const PoolState::SharedEntry& e) {
                return e.raw == leaving || e.shared.expired();
            });
        }
        // A dropped transaction (or session locks) would hold its locks on
        // the server for as long as the connection sat idle here, and the
        // next transaction to want them may well get another connection:
        // the rollback goes at once, before anyone can have it. The task
        // that undoes it holds the pool, as a borrower does.
        if (keep && !s.closed && c->left_open()) {
            undo = s.weak_from_this().lock();
        }
        if (undo) {
            kept = true;
        } else if (keep && !s.closed) {
            c->touch();
            // A statement binds the socket to its borrower's reactor. A kept
            // connection leaves it (so that none rests on the reactor of a
            // borrower that may be gone before the pool), unless it goes
            // straight to a waiter on that same executor, whose statements
            // then find it bound already.
            if (!s.waiters.empty()) {
                auto at = waiter_for(s, *c);
                // A single statement is sent from here, with the others
                // waiting: its own thread need not run first.
                if ((*at)->pending && s.settings.pipeline_depth > 1) {
                    serving = Shared::claim_locked(s, c, at, claimed);
                }
            }
            if (serving) {
                // sent below, outside the lock
            } else if (!s.waiters.empty()) {
                auto at = waiter_for(s, *c);
                auto w = std::move(*at);
                s.waiters.erase(at);
                if (!c->bound_to(w->task) && !resting_place(s, *c)) {
                    c->park();
                }
                w->conn = std::move(c);
                w->served = true;
                w->signal.try_send(boost::system::error_code{});
            } else {
                if (!resting_place(s, *c)) {
                    c->park();
                }
                s.idle.push_back(std::move(c));
            }
            kept = true;
        } else {
            free_slot_locked(s);
        }
    }
    if (undo) {
        // Off the giver's reactor here, on the giver's thread, while that
        // reactor is surely still there (see above).
        c->park();
        const asio::any_io_executor ex = undo->ex;
        asio::co_spawn(ex, undo_and_give_back(std::move(undo), std::move(c)), asio::detached);
    } else if (serving) {
        Shared::serve_claimed(serving, claimed);
    } else if (!kept) {
        c.reset();
    }
}

ConnPtr take_ready(PoolState& s) {
    for (;;) {
        ConnPtr c;
        {
            std::lock_guard lock(s.m);
            if (s.closed || !s.waiters.empty() || s.idle.empty()) {
                return nullptr;
            }
            c = std::move(s.idle.back());
            s.idle.pop_back();
        }
        const auto now = Clock::now();
        if (expired(s.settings, *c, now)) {
            discard(s, std::move(c));
            continue;
        }
        if (!s.settings.test_before_use) {
            return c;
        }
        if (!c->looks_alive()) {
            discard(s, std::move(c));
            continue;
        }
        if (!c->needs_round_trip(now - c->last_used() >= s.settings.ping_after_idle)) {
            return c;
        }
        // It needs a round trip first: back where it was, untouched, for
        // acquire() (or the first waiter, should one have come meanwhile).
        {
            std::lock_guard lock(s.m);
            if (!s.waiters.empty() && !s.closed) {
                auto w = std::move(s.waiters.front());
                s.waiters.pop_front();
                w->conn = std::move(c);
                w->served = true;
                w->signal.try_send(boost::system::error_code{});
            } else {
                s.idle.push_back(std::move(c));
            }
        }
        return nullptr;
    }
}

asio::awaitable<Result<Lease>> lease(std::shared_ptr<PoolState> state, bool statement,
                                     std::string_view sql, ParamView params,
                                     Clock::time_point statement_deadline) {
    if (ConnPtr ready = take_ready(*state)) {
        co_return Lease{std::move(ready), nullptr};
    }
    auto& s = *state;
    const auto start = Clock::now();
    const auto deadline = start + s.settings.acquire_limit;
    bool waited = false;
    auto report_slow = [&] {
        const auto waited_for =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (!waited || waited_for < s.settings.slow_acquire) {
            return;
        }
        if (s.settings.on_slow_acquire) {
            s.settings.on_slow_acquire(waited_for);
        } else {
            fmt::print(stderr, "warning: waited {} ms for a database connection\n",
                       waited_for.count());
        }
    };
    const auto task = co_await asio::this_coro::executor;
    for (;;) {
        // Cancelled while it checked or opened a connection (which then
        // failed): it waits no more.
        const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            co_return std::unexpected(given_up_error());
        }
        ConnPtr c;
        bool may_open = false;
        std::shared_ptr<Waiter> w;
        {
            std::lock_guard lock(s.m);
            if (s.closed) {
                co_return std::unexpected(
                    pool_error(ErrorKind::Closed, "the database pool is closed"));
            }
            if (s.waiters.empty() && !s.idle.empty()) {
                c = std::move(s.idle.back());
                s.idle.pop_back();
            } else if (s.waiters.empty() && s.open < s.settings.max_connections) {
                ++s.open;
                may_open = true;
            } else {
                w = std::make_shared<Waiter>(s, s.ex, task, statement);
                if (statement && s.settings.pipeline_depth > 1) {
                    w->pending =
                        std::make_shared<PendingStatement>(sql, params, statement_deadline);
                }
                s.waiters.push_back(w);
                if (!statement) {
                    // The shared connections it is waiting for stop taking
                    // joiners now: statements that join the one homed on
                    // their context look at that mark without this lock.
                    drain_for_waiters_locked(s);
                }
            }
        }
        if (w && !statement && s.reader) {
            // A connection kept shared on its home for that home's next
            // statements while it carries nothing is this one's now.
            Shared::release_unused(s);
        }
        if (w) {
            waited = true;
            Waiting::Listed<Waiter> listed(Waiting::of(task), *w);
            // One wait on the waiter's signal, which the acquire limit also
            // sends when it passes; whether it was served is then read under
            // the lock.
            asio::steady_timer timer(task);
            timer.expires_at(deadline);
            // The waiter goes with this frame (before the pool, whose
            // reader its signal lives with), not with the timer's handler.
            timer.async_wait([weak = std::weak_ptr<Waiter>(w)](boost::system::error_code ec) {
                auto w = weak.lock();
                if (!ec && w) {
                    w->signal.try_send(boost::system::error_code{});
                }
            });
            bool given_up = false;
            for (;;) {
                auto got = co_await w->signal.async_receive(asio::as_tuple(asio::use_awaitable));
                const boost::system::error_code ec = std::get<0>(got);
                std::lock_guard lock(s.m);
                if (w->served || !w->claimed) {
                    break;
                }
                // Its statement is being sent for it, and it is served right
                // after; unless this task was cancelled, which waits no more
                // (what is sent for it is dropped when it comes).
                if (ec) {
                    given_up = true;
                    break;
                }
            }
            timer.cancel();
            const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (given_up || cs.cancelled() != asio::cancellation_type::none) {
                // Given up while it waited: what it was handed meanwhile goes
                // on at once, and no other wait of this task follows (Asio
                // throws at a cancelled task's next one).
                let_go(s, *w);
                co_return std::unexpected(given_up_error());
            }
            std::lock_guard lock(s.m);
            if (!w->served) {
                std::erase(s.waiters, w);
                co_return std::unexpected(
                    pool_error(ErrorKind::PoolTimeout,
                               fmt::format("no database connection became free within {} ms",
                                           s.settings.acquire_limit.count())));
            }
            if (w->join) {
                report_slow();
                co_return Lease{nullptr, std::move(w->join), std::move(w->call)};
            }
            c = std::move(w->conn);
            may_open = w->slot;
        }
        if (c) {
            const auto now = Clock::now();
            if (expired(s.settings, *c, now)) {
                discard(s, std::move(c));
                continue;
            }
            if (s.settings.test_before_use) {
                const bool ping = now - c->last_used() >= s.settings.ping_after_idle;
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                const auto limit =
                    std::clamp(left, std::chrono::milliseconds(1), s.settings.statement_limit);
                HeldPlace place(s, c);
                const bool ready = co_await c->ready_for_use(ping, limit);
                place.hand_on();
                if (!ready) {
                    discard(s, std::move(c));
                    continue;
                }
            }
            report_slow();
            co_return Lease{std::move(c), nullptr};
        }
        if (may_open) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            HeldPlace place(s, c);
            auto made = co_await Conn::open(s.ex, s.text.c_str(),
                                            std::max(left, std::chrono::milliseconds(1)),
                                            s.settings.statement_limit);
            if (!made) {
                co_return std::unexpected(std::move(made.error()));
            }
            place.hand_on();
            report_slow();
            co_return Lease{std::move(*made), nullptr};
        }
    }
}

}  // namespace detail

using detail::Clock;

asio::awaitable<Result<Pool>> Pool::connect(asio::any_io_executor ex, std::string_view conninfo,
                                            PoolSettings settings) {
    auto state = std::make_shared<detail::PoolState>(ex, conninfo, std::move(settings));
    const auto& s = state->settings;
    if (!detail::conninfo_parses(state->text.c_str())) {
        co_return std::unexpected(detail::pool_error(ErrorKind::InvalidConnectionString,
                                                     "the connection string cannot be parsed"));
    }
    const auto start = Clock::now();
    const auto deadline = start + s.acquire_limit;
    auto pause = s.first_retry;
    const auto longest_pause = s.acquire_limit / 5;
    asio::steady_timer timer(ex);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto c = co_await detail::Conn::open(state->ex, state->text.c_str(),
                                             std::max(left, std::chrono::milliseconds(1)),
                                             s.statement_limit);
        if (c) {
            // Idle, it rests on no reactor of the caller's (see give_back).
            (*c)->park();
            {
                std::lock_guard lock(state->m);
                state->idle.push_back(std::move(*c));
                state->open = 1;
            }
            detail::schedule_reap(state);
            co_return Pool(std::move(state));
        }
        const auto now = Clock::now();
        if (!detail::transient(c.error()) || now >= deadline) {
            co_return std::unexpected(std::move(c.error()));
        }
        // The last pause is cut short so that one more try falls at the limit.
        timer.expires_after(std::min<Clock::duration>(pause, deadline - now));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        pause = std::min(pause * 2, longest_pause);
    }
}

Connection Pool::take_ready() const {
    auto c = detail::take_ready(*state_);
    return c ? Connection(state_, std::move(c)) : Connection();
}

asio::awaitable<Result<Connection>> Pool::acquire() const {
    auto l = co_await detail::lease(state_, false);
    if (!l) {
        co_return std::unexpected(std::move(l.error()));
    }
    co_return Connection(state_, std::move(l->conn));
}

asio::awaitable<Result<Transaction>> Pool::begin() const {
    auto c = co_await acquire();
    if (!c) {
        co_return std::unexpected(std::move(c.error()));
    }
    auto t = co_await pg::begin(*c);
    if (!t) {
        co_return std::unexpected(std::move(t.error()));
    }
    t->owner_ = std::move(*c);
    co_return std::move(*t);
}

asio::awaitable<Result<Transaction>> Pool::begin_queued() const {
    auto c = co_await acquire();
    if (!c) {
        co_return std::unexpected(std::move(c.error()));
    }
    c->conn_->queue("BEGIN", {}, true);
    Transaction t(c->conn_, 1);
    t.owner_ = std::move(*c);
    co_return std::move(t);
}

asio::awaitable<Result<void>> Pool::simple(std::string_view sql) const {
    auto c = co_await acquire();
    if (!c) {
        co_return std::unexpected(std::move(c.error()));
    }
    co_return co_await c->simple(sql);
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(state_->m);
    return Stats{state_->open, state_->idle.size(), state_->waiters.size()};
}

void Pool::close() const {
    std::vector<detail::ConnPtr> gone;
    {
        std::lock_guard lock(state_->m);
        state_->closed = true;
        gone = std::move(state_->idle);
        state_->idle.clear();
        state_->open -= gone.size();
        for (auto& w : state_->waiters) {
            w->served = true;  // with neither a connection nor a place
            w->signal.try_send(boost::system::error_code{});
        }
        state_->waiters.clear();
    }
    asio::post(state_->reaper.get_executor(), [s = std::weak_ptr<detail::PoolState>(state_)] {
        if (auto p = s.lock()) {
            p->reaper.cancel();
        }
    });
}

const PoolSettings& Pool::settings() const {
    return state_->settings;
}

}  // namespace pg
