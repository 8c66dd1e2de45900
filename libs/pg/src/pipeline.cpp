#include "pipeline.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pg/pool.hpp"

namespace pg::detail {

namespace {

Error lost_connection() {
    return Error{.kind = ErrorKind::Io, .message = "the connection was lost"};
}

Error given_up() {
    return Error{.kind = ErrorKind::Cancelled,
                 .message = "the wait on the connection was cancelled"};
}

// How long a connection's home may leave answers unread (busy with other
// work, or standing still) before the pool's own thread reads them, and how
// long a homed connection stays unused before it goes back: between one and
// two rounds of the watch. A round wakes the pool's thread, and only while a
// connection is homed on a task's context.
constexpr std::chrono::milliseconds kHomeWatchRound{2};

// The scheduler of `home`'s context when that context is run by one thread
// alone (made with a concurrency hint of 1, as the runtime's lanes are),
// else null.
asio::detail::scheduler* lone_scheduler(const asio::any_io_executor& home) {
    auto& ctx = asio::query(home, asio::execution::context);
    if (!asio::has_service<asio::detail::scheduler>(ctx)) {
        return nullptr;
    }
    auto& scheduler = asio::use_service<asio::detail::scheduler>(ctx);
    return scheduler.concurrency_hint() == 1 ? &scheduler : nullptr;
}

}  // namespace

Shared::~Shared() {
    if (conn) {
        conn->broken_ = true;
        conn->busy_ = false;
        conn->disarm();
        give_back(*pool, std::move(conn), this);
    }
}

namespace {

// Whether `sh` would take a joiner now (checked again under its own lock).
bool has_room(const Shared& sh, const PoolSettings& settings, Clock::time_point now) {
    const std::size_t n = sh.in_flight.load(std::memory_order_relaxed);
    if (!sh.ready.load(std::memory_order_relaxed) || sh.draining.load(std::memory_order_relaxed) ||
        n >= settings.pipeline_depth) {
        return false;
    }
    const Clock::time_point oldest{Clock::duration(sh.oldest.load(std::memory_order_relaxed))};
    return n == 0 || now - oldest <= settings.pipeline_age;
}

}  // namespace

// The entries are read by address: each is live while listed (its
// destructor takes it out under the pool's lock).
void drain_for_waiters_locked(PoolState& s) {
    std::size_t exclusive = 0;
    for (const auto& w : s.waiters) {
        exclusive += w->statement ? 0 : 1;
    }
    std::size_t draining = 0;
    for (const auto& e : s.shared) {
        if (exclusive == 0) {
            e.raw->draining.store(false, std::memory_order_relaxed);
        } else if (e.raw->draining.load(std::memory_order_relaxed)) {
            ++draining;
        }
    }
    while (draining < exclusive) {
        Shared* next = nullptr;
        for (const auto& e : s.shared) {
            if (!e.raw->draining.load(std::memory_order_relaxed) &&
                (next == nullptr || e.raw->in_flight.load(std::memory_order_relaxed) <
                                        next->in_flight.load(std::memory_order_relaxed))) {
                next = e.raw;
            }
        }
        if (next == nullptr) {
            return;
        }
        next->draining.store(true, std::memory_order_relaxed);
        ++draining;
    }
}

namespace {

// The listed shared connection with the fewest in flight that takes
// joiners, or null. Called with the pool's lock held.
const PoolState::SharedEntry* least_busy_locked(PoolState& s,
                                                std::span<const Shared* const> skip = {},
                                                const asio::execution_context* home = nullptr) {
    drain_for_waiters_locked(s);
    const auto now = Clock::now();
    const PoolState::SharedEntry* best = nullptr;
    for (const auto& e : s.shared) {
        if (home != nullptr && e.raw->home_context.load(std::memory_order_relaxed) != home) {
            continue;
        }
        if (std::find(skip.begin(), skip.end(), e.raw) != skip.end()) {
            continue;
        }
        if (has_room(*e.raw, s.settings, now) &&
            (best == nullptr || e.raw->in_flight.load(std::memory_order_relaxed) <
                                    best->raw->in_flight.load(std::memory_order_relaxed))) {
            best = &e;
        }
    }
    return best;
}

}  // namespace

std::shared_ptr<Shared> shared_for(PoolState& s, std::span<const Shared* const> skip,
                                   const asio::execution_context* home) {
    std::lock_guard lock(s.m);
    if (s.closed || s.shared.size() <= skip.size()) {
        return nullptr;
    }
    const PoolState::SharedEntry* e = least_busy_locked(s, skip, home);
    return e == nullptr ? nullptr : e->shared.lock();  // returned: it outlives the lock
}

void Homes::add(const std::shared_ptr<Shared>& sh) {
    std::lock_guard lock(m_);
    if (homed_.size() >= tidy_at_) {
        std::erase_if(homed_, [](const auto& w) { return w.expired(); });
        tidy_at_ = std::max<std::size_t>(16, homed_.size() * 2);
    }
    homed_.push_back(sh);
}

void Homes::shutdown() {
    // Nothing of this context runs any more, and its reactor is still
    // whole: each connection homed here moves to the pool's own thread,
    // with its statements in flight.
    std::vector<std::weak_ptr<Shared>> homed;
    {
        std::lock_guard lock(m_);
        homed.swap(homed_);
    }
    for (const auto& w : homed) {
        if (auto sh = w.lock()) {
            Shared::leave_home(sh, context());
        }
    }
}

namespace {

// The shared connection each execution context last had homed on it, per
// pool: a statement looks there first, without the pool's lock, which every
// serving thread would otherwise take (and pass around) for each statement.
// It holds no connection: a connection that went back is simply not found.
class HomeShared final : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;
    explicit HomeShared(asio::execution_context& ctx) : service(ctx) {}
    static HomeShared& of(asio::execution_context& ctx) {
        return asio::use_service<HomeShared>(ctx);
    }

    std::shared_ptr<Shared> find(const PoolState& pool) {
        std::lock_guard lock(m_);
        for (const auto& e : entries_) {
            if (e.pool == &pool) {
                auto sh = e.shared.lock();
                // Alive, it holds its pool: the address names this one.
                return sh && sh->pool.get() == &pool ? sh : nullptr;
            }
        }
        return nullptr;
    }

    void remember(const std::shared_ptr<Shared>& sh) {
        std::lock_guard lock(m_);
        for (auto& e : entries_) {
            if (e.pool == sh->pool.get() || e.shared.expired()) {
                e = Entry{sh->pool.get(), sh};
                return;
            }
        }
        entries_.push_back(Entry{sh->pool.get(), sh});
    }

  private:
    void shutdown() override {}

    struct Entry {
        const PoolState* pool;
        std::weak_ptr<Shared> shared;
    };
    std::mutex m_;
    boost::container::small_vector<Entry, 2> entries_;
};

}  // namespace

std::shared_ptr<Shared> Shared::install(const std::shared_ptr<PoolState>& pool, ConnPtr& own,
                                        const asio::any_io_executor& home) {
    Conn& c = *own;
    PGconn* pq = c.core_->pq;
    // The socket goes on the reactor of its home, where its answers are read
    // as soon as that context runs.
    if (!c.bind(home) || PQenterPipelineMode(pq) != 1) {
        return nullptr;
    }
    auto& home_context = asio::query(home, asio::execution::context);
    const bool homed = &home_context != pool->reader_context;
    std::shared_ptr<Shared> sh;
    std::vector<std::shared_ptr<Waiter>> joining;
    {
        std::lock_guard lock(pool->m);
        if (!pool->closed) {
            c.busy_ = true;
            sh = std::make_shared<Shared>(pool, std::move(own));
            sh->home = home;
            sh->lone = lone_scheduler(home);
            sh->home_context.store(&home_context, std::memory_order_relaxed);
            // Known to its home before anyone else can join it: from then on
            // the context cannot go without moving it.
            if (homed) {
                Homes::of(home_context).add(sh);
                HomeShared::of(home_context).remember(sh);
            }
            pool->shared.push_back({sh.get(), sh});
            // Single statements already waiting in the pool come along: they
            // join as soon as they run, all in this connection's next round
            // trip.
            const std::size_t room = pool->settings.pipeline_depth - 1;
            for (auto it = pool->waiters.begin();
                 it != pool->waiters.end() && joining.size() < room;) {
                if ((*it)->statement) {
                    joining.push_back(std::move(*it));
                    it = pool->waiters.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& w : joining) {
                w->join = sh;
                w->served = true;
                w->signal.try_send(boost::system::error_code{});
            }
        }
    }
    if (!sh && PQexitPipelineMode(pq) != 1) {
        c.broken_ = true;
    }
    return sh;
}

void Waiting::add(Call& c) {
    std::lock_guard lock(m_);
    calls_.push_back(&c);
}

void Waiting::remove(Call& c) {
    std::lock_guard lock(m_);
    std::erase(calls_, &c);
}

void Waiting::add(Waiter& w) {
    std::lock_guard lock(m_);
    waiters_.push_back(&w);
}

void Waiting::remove(Waiter& w) {
    std::lock_guard lock(m_);
    std::erase(waiters_, &w);
}

void Waiting::shutdown() {
    // Nothing of this context runs any more; each listed task is suspended
    // in its wait, which holds what the entries point to.
    // Each entry is pinned while it is still listed: a signaller on another
    // thread may meanwhile post to this context's strands, which are shut
    // down already and destroy the task's frame there and then; its guard
    // then waits for this lock before the entry can go.
    std::vector<std::shared_ptr<Call>> ending_calls;
    std::vector<std::shared_ptr<Waiter>> ending_waiters;
    {
        std::lock_guard lock(m_);
        ending_calls.reserve(calls_.size());
        for (Call* c : calls_) {
            ending_calls.push_back(c->shared_from_this());
        }
        ending_waiters.reserve(waiters_.size());
        for (Waiter* w : waiters_) {
            ending_waiters.push_back(w->shared_from_this());
        }
        calls_.clear();
        waiters_.clear();
    }
    for (auto& c : ending_calls) {
        // Its signaller signals under this lock: once it is ours, the
        // signaller is done with this context and will not come back to it.
        std::lock_guard lock(c->handing);
        c->orphaned = true;
    }
    for (auto& w : ending_waiters) {
        std::lock_guard lock(w->pool.m);
        w->orphaned = true;
        std::erase_if(w->pool.waiters, [&](const auto& q) { return q.get() == w.get(); });
    }
    // Their waits end here, posted to this context, whose shutdown then
    // destroys them with their frames.
    for (auto& c : ending_calls) {
        c->signal.cancel();
    }
    for (auto& w : ending_waiters) {
        w->signal.cancel();
    }
}

PendingStatement::PendingStatement(std::string_view sql, ParamView p, Clock::time_point deadline)
    : sql(sql), count(p.count), deadline(deadline) {
    types.assign(p.types, p.types + p.count);
    lengths.assign(p.lengths, p.lengths + p.count);
    formats.assign(p.formats, p.formats + p.count);
    std::vector<std::size_t> at(static_cast<std::size_t>(p.count));
    for (int i = 0; i < p.count; ++i) {
        if (p.values[i] != nullptr) {
            at[i] = bytes.size();
            bytes.append(p.values[i], static_cast<std::size_t>(std::max(p.lengths[i], 0)));
        }
    }
    values.resize(static_cast<std::size_t>(p.count));
    for (int i = 0; i < p.count; ++i) {
        values[i] = p.values[i] == nullptr ? nullptr : bytes.data() + at[i];
    }
}

std::shared_ptr<Shared> Shared::claim_locked(PoolState& s, ConnPtr& c,
                                             std::deque<std::shared_ptr<Waiter>>::iterator at,
                                             std::vector<std::shared_ptr<Waiter>>& claimed) {
    if (least_busy_locked(s) != nullptr || c->needs_settling()) {
        return nullptr;  // the waiter joins that one when it runs
    }
    auto sh = std::make_shared<Shared>(s.shared_from_this(), std::move(c));
    sh->ready = false;
    s.shared.push_back({sh.get(), sh});
    claimed.push_back(std::move(*at));
    s.waiters.erase(at);
    for (auto it = s.waiters.begin();
         it != s.waiters.end() && claimed.size() < s.settings.pipeline_depth;) {
        if ((*it)->pending) {
            claimed.push_back(std::move(*it));
            it = s.waiters.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& w : claimed) {
        w->claimed = true;
    }
    return sh;
}

void Shared::serve_claimed(const std::shared_ptr<Shared>& sh,
                           std::vector<std::shared_ptr<Waiter>>& claimed) {
    bool ok = false;
    {
        std::lock_guard lock(sh->m);
        Conn& c = *sh->conn;
        // Its home is the pool's own thread (the waiters' contexts may stand
        // still): registering with that reactor from this thread is safe,
        // and from now on every wait on the socket is that thread's.
        ok = c.bind(sh->home).has_value() && PQenterPipelineMode(c.core_->pq) == 1;
        if (ok) {
            c.busy_ = true;
            sh->ready = true;
            sh->claiming = true;
        } else {
            c.broken_ = true;
        }
    }
    for (auto& w : claimed) {
        std::shared_ptr<Call> call;
        if (ok) {
            const PendingStatement& p = *w->pending;
            call = sh->join(w->task, p.sql, p.view(), p.deadline, true);
        }
        std::lock_guard lock(sh->pool->m);
        // Served with its call; or with nothing, should the connection have
        // failed, when it takes its place in the queue again.
        w->served = true;
        if (call) {
            w->call = std::move(call);
            w->join = sh;
        }
        if (!w->orphaned) {
            w->signal.try_send(boost::system::error_code{});
        }
    }
    // Their answers may all be in already: then the connection goes back
    // here, as the reader would have done.
    std::lock_guard lock(sh->m);
    sh->claiming = false;
    if (sh->conn && sh->flight.empty() && !sh->reading) {
        give_back(*sh->pool, sh->retire_locked(), sh.get());
    }
    // A connection that failed here goes back broken with the last holder.
}

std::shared_ptr<Call> Shared::join(const asio::any_io_executor& /*task*/, std::string_view sql,
                                   ParamView params, Clock::time_point deadline, bool forced,
                                   bool* busy) {
    std::unique_lock lock(m, std::defer_lock);
    if (busy == nullptr) {
        lock.lock();
    } else if (!lock.try_lock()) {
        *busy = true;
        return nullptr;
    }
    // Its signal lives with the pool's reader, which may hold the last
    // reference to an abandoned call: never with the caller's io_context.
    auto call = std::make_shared<Call>(ex, *this);
    ConnPtr back;
    {
        if (!conn || conn->broken_ || !ready) {
            return nullptr;
        }
        const auto now = Clock::now();
        const auto& settings = pool->settings;
        if (!forced &&
            (draining.load(std::memory_order_relaxed) || flight.size() >= settings.pipeline_depth ||
             (!flight.empty() && now - flight.front()->started > settings.pipeline_age))) {
            return nullptr;
        }
        Conn& c = *conn;
        PGconn* pq = c.core_->pq;
        bool sent = false;
        if (!kept_prepared(sql, params.count)) {
            c.sql_.assign(sql);
            sent = PQsendQueryParams(pq, c.sql_.c_str(), params.count, params.types, params.values,
                                     params.lengths, params.formats, 1) == 1 &&
                   PQpipelineSync(pq) == 1;
        } else if (const std::string* known =
                       c.cache_.find(c.cache_.key(sql, params.count, params.types))) {
            call->name = *known;
            sent = PQsendQueryPrepared(pq, call->name.c_str(), params.count, params.values,
                                       params.lengths, params.formats, 1) == 1 &&
                   PQpipelineSync(pq) == 1;
        } else {
            // The entry is made as the Parse goes, so that later joiners only
            // bind; a failed Parse takes it out again.
            call->preparing = true;
            call->name = c.cache_.next_name();
            c.cache_.add(c.cache_.key(sql, params.count, params.types), call->name);
            c.sql_.assign(sql);
            sent = PQsendPrepare(pq, call->name.c_str(), c.sql_.c_str(), params.count,
                                 params.types) == 1 &&
                   PQsendQueryPrepared(pq, call->name.c_str(), params.count, params.values,
                                       params.lengths, params.formats, 1) == 1 &&
                   PQpipelineSync(pq) == 1;
        }
        const int flushed = sent ? PQflush(pq) : -1;
        if (flushed < 0) {
            call->result = std::unexpected(c.io_error("the statement could not be sent"));
            call->done = true;
            call->signal.try_send(boost::system::error_code{});
            if (reading) {
                nudge_locked();  // the reader fails the others
            } else {
                back = retire_locked();
            }
        } else {
            call->started = now;
            call->deadline = deadline;
            flight.push_back(call);
            counted_locked();
            if (flight.size() == 1) {
                c.arm_until(deadline);
            }
            if (flushed == 1) {
                // The rest waits for room on the socket. Trying to send,
                // libpq may also have taken input off the socket, which the
                // reader must then look at without waiting for more.
                if (reading) {
                    nudge_locked();
                }
                if (!flushing) {
                    flushing = true;
                    start_write_locked();
                }
            }
            if (!reading) {
                reading = true;
                start_read_locked();
            }
        }
    }
    const bool watched = homed();
    lock.unlock();
    if (watched) {
        watch_homes(*pool);
    }
    if (back) {
        give_back(*pool, std::move(back), this);
    }
    return call;
}

void Shared::abandon(Call& call) {
    std::lock_guard lock(m);
    if (call.done) {
        return;
    }
    call.abandoned = true;
    if (!conn) {
        return;
    }
    // The others' results come after this one's, so it is waited for while
    // anyone else is in flight; once nobody is left to wait for what is in
    // flight, the connection is given up rather than held for it (the
    // server may take long: the caller gave up for a reason).
    for (const auto& other : flight) {
        if (!other->abandoned) {
            return;
        }
    }
    conn->broken_ = true;
    nudge_locked();
}

void Shared::start_read_locked() {
    auto& core = *conn->core_;
    auto self = shared_from_this();
    const std::uint64_t g = generation;
    // Bytes TLS has already taken off the socket never make it readable
    // again; and a deadline that passed before this wait was started
    // cancelled nothing. Either way: look again at once.
    if (conn->tls_pending() || core.timed_out.load()) {
        asio::post(home, [self, g] { on_input(self, g, boost::system::error_code{}, false); });
        return;
    }
    // The deadline's handler cancels under the socket lock: it either sees
    // this wait or comes after the flag checked above was set.
    std::lock_guard socket_lock(core.socket_mutex);
    if (core.timed_out.load()) {
        asio::post(home, [self, g] { on_input(self, g, boost::system::error_code{}, false); });
        return;
    }
    // Every answer asked for is read, on the one thread that runs the home's
    // reactor: whatever comes next raises an edge of the socket, and an edge
    // that came since that read is still to be reported by the reactor,
    // which nothing else runs meanwhile. So a wait for the edge misses
    // nothing, and saves the read that finds nothing (and the peek when the
    // edge comes). An edge of input already read wakes it for nothing:
    // on_input looks before it takes that for input sent unasked.
    if (flight.empty() && lone != nullptr && lone->can_dispatch()) {
        core.socket.async_wait(asio::socket_base::wait_read,
                               asio::bind_executor(home, [self, g](boost::system::error_code ec) {
                                   on_input(self, g, ec, true);
                               }));
        return;
    }
    // Otherwise a one-byte peek, tried at once, so input that came before
    // the wait is never missed.
    core.socket.async_receive(
        asio::buffer(&peek, 1), asio::socket_base::message_peek,
        asio::bind_executor(home, [self, g](boost::system::error_code ec, std::size_t) {
            on_input(self, g, ec, false);
        }));
}

void Shared::start_write_locked() {
    auto& core = *conn->core_;
    auto self = shared_from_this();
    const std::uint64_t g = generation;
    std::lock_guard socket_lock(core.socket_mutex);
    // With an empty queue a write wait re-arms the descriptor, so a socket
    // that is writable already completes it at once.
    core.socket.async_wait(asio::socket_base::wait_write,
                           asio::bind_executor(home, [self, g](boost::system::error_code ec) {
                               on_writable(self, g, ec);
                           }));
}

bool Shared::rehome_locked(const asio::any_io_executor& to) {
    // Releasing the socket from the old home's reactor cancels the waits
    // there; their handlers, run whenever that context runs (or destroyed
    // with it), find a later generation and leave the connection alone.
    if (!conn->bind(to)) {
        return false;
    }
    home = to;
    lone = lone_scheduler(to);
    home_context.store(&asio::query(to, asio::execution::context), std::memory_order_relaxed);
    ++generation;
    if (reading) {
        start_read_locked();
    }
    if (flushing) {
        start_write_locked();
    }
    return true;
}

bool Shared::homed() const {
    return home_context.load(std::memory_order_relaxed) != pool->reader_context;
}

bool Shared::input_waits_locked() const {
    if (conn->tls_pending()) {
        return true;
    }
    char byte = 0;
    const ssize_t n = ::recv(PQsocket(conn->core_->pq), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

bool Shared::pool_waits() const {
    std::lock_guard lock(pool->m);
    return !pool->waiters.empty();
}

void Shared::let_go_locked() {
    ++generation;  // the waits still pending, cancelled here, are left alone
    if (reading || flushing) {
        nudge_locked();
    }
    reading = false;
    flushing = false;
}

void Shared::release_unused(PoolState& s) {
    std::shared_ptr<Shared> unused;
    {
        std::lock_guard lock(s.m);
        for (const auto& e : s.shared) {
            if (e.raw->in_flight.load(std::memory_order_relaxed) == 0 && e.raw->homed()) {
                unused = e.shared.lock();
                if (unused) {
                    break;
                }
            }
        }
    }
    if (!unused) {
        return;
    }
    ConnPtr back;
    {
        std::lock_guard lock(unused->m);
        if (!unused->conn || !unused->flight.empty() || unused->claiming) {
            return;
        }
        unused->let_go_locked();
        back = unused->retire_locked();
    }
    give_back(s, std::move(back), unused.get());
}

void Shared::input_locked(Finished& finished) {
    Conn& c = *conn;
    if (flight.empty()) {
        return;
    }
    if (c.core_->timed_out.load() && Clock::now() >= flight.front()->deadline) {
        fail_all_locked(
            Error{.kind = ErrorKind::Timeout, .message = "the statement passed its deadline"},
            finished);
    } else if (c.broken_) {
        fail_all_locked(lost_connection(), finished);
    } else if (PQconsumeInput(c.core_->pq) == 0) {
        fail_all_locked(c.io_error("the connection was lost"), finished);
    } else {
        take_results_locked(finished);
    }
}

void Shared::look_after(const std::shared_ptr<Shared>& self) {
    Shared& sh = *self;
    const std::uint64_t reads = sh.reads.load(std::memory_order_relaxed);
    if (reads != sh.looked_at) {
        sh.looked_at = reads;  // its home read since the last round
        return;
    }
    Finished finished;
    ConnPtr back;
    {
        // Held: its home (or a joiner) is at it just now.
        std::unique_lock lock(sh.m, std::try_to_lock);
        if (!lock.owns_lock() || !sh.conn || sh.claiming || !sh.homed()) {
            return;
        }
        if (sh.flight.empty()) {
            // Unused for a whole round: back to the pool.
            sh.let_go_locked();
            back = sh.retire_locked();
        } else if (Clock::now() - sh.flight.front()->started < kHomeWatchRound) {
            return;  // its answer may have come just now, for its home to read
        } else {
            sh.input_locked(finished);
            if (finished.empty()) {
                return;  // nothing came: the server is still at work
            }
            // Answers came and the home did not read them: it is busy (or
            // stands still), so the rest is read here.
            back = sh.move_off_home_locked(!sh.flight.empty(), finished);
        }
    }
    if (back) {
        give_back(*sh.pool, std::move(back), &sh);
    }
    signal_all(finished);
}

ConnPtr Shared::move_off_home_locked(bool carries, Finished& finished) {
    if (carries && rehome_locked(pool->reader_ex)) {
        return nullptr;
    }
    if (carries) {
        fail_all_locked(lost_connection(), finished);
    }
    let_go_locked();
    return retire_locked();
}

void Shared::leave_home(const std::shared_ptr<Shared>& self, const asio::execution_context& gone) {
    Shared& sh = *self;
    Finished finished;
    ConnPtr back;
    {
        std::lock_guard lock(sh.m);
        if (!sh.conn || sh.home_context.load(std::memory_order_relaxed) != &gone) {
            return;
        }
        back = sh.move_off_home_locked(!sh.flight.empty() || sh.claiming, finished);
    }
    if (back) {
        give_back(*sh.pool, std::move(back), &sh);
    }
    signal_all(finished);
}

void Shared::nudge_locked() {
    auto& core = *conn->core_;
    std::lock_guard socket_lock(core.socket_mutex);
    boost::system::error_code ignored;
    core.socket.cancel(ignored);
}

void Shared::on_input(const std::shared_ptr<Shared>& self, std::uint64_t generation,
                      boost::system::error_code, bool waited) {
    Shared& sh = *self;
    Finished finished;
    ConnPtr back;
    {
        std::lock_guard lock(sh.m);
        if (!sh.conn || generation != sh.generation) {
            return;  // gone back, or read elsewhere now
        }
        if (waited && sh.flight.empty() && !sh.conn->broken_ && !sh.input_waits_locked()) {
            // The edge of input read before: nothing came since.
            sh.start_read_locked();
            return;
        }
        // Woken with nothing in flight: input the server sent on its own
        // (its last words, most likely) while the connection waited for
        // statements, which goes back for the pool to look at.
        const bool unasked = sh.flight.empty();
        sh.reads.store(sh.reads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        sh.input_locked(finished);
        if (!sh.flight.empty()) {
            sh.start_read_locked();
        } else if (!unasked && !sh.claiming && sh.homed() &&
                   !sh.draining.load(std::memory_order_relaxed) && !sh.pool_waits()) {
            // It stays, waiting for its home's next statements (the pending
            // peek holds it), until a round of the watch finds it unused;
            // unless someone waits in the pool, who gets it now.
            sh.start_read_locked();
        } else {
            sh.reading = false;
            if (!sh.claiming) {
                back = sh.retire_locked();
            }
        }
    }
    // Both without the connection's lock, which joiners on other threads
    // want meanwhile. Back in the pool before its callers go on, so that
    // their next statements find it there.
    if (back) {
        give_back(*sh.pool, std::move(back), &sh);
    }
    signal_all(finished);
}

void Shared::signal_all(Finished& finished) {
    for (auto& call : finished) {
        std::lock_guard lock(call->handing);
        if (!call->orphaned) {
            call->signal.try_send(boost::system::error_code{});
        }
    }
    finished.clear();
}

void Shared::on_writable(const std::shared_ptr<Shared>& self, std::uint64_t generation,
                         boost::system::error_code) {
    Shared& sh = *self;
    std::lock_guard lock(sh.m);
    if (generation != sh.generation) {
        return;  // its wait goes on elsewhere now
    }
    sh.flushing = false;
    if (!sh.conn || sh.conn->broken_ || sh.conn->core_->timed_out.load()) {
        return;  // the reader ends it
    }
    Conn& c = *sh.conn;
    const int r = PQflush(c.core_->pq);
    if (r < 0) {
        c.io_error("the statement could not be sent");
    }
    // The reader looks again: at a broken connection, or at input libpq may
    // have read while sending.
    sh.nudge_locked();
    if (r == 1) {
        sh.flushing = true;
        sh.start_write_locked();
    }
}

void Shared::take_results_locked(Finished& finished) {
    Conn& c = *conn;
    PGconn* pq = c.core_->pq;
    int nulls = 0;  // in a row: each statement's results end with one
    while (!flight.empty() && PQisBusy(pq) == 0) {
        PGresult* raw = PQgetResult(pq);
        if (raw == nullptr) {
            if (PQstatus(pq) == CONNECTION_BAD || ++nulls > 1) {
                break;
            }
            continue;
        }
        nulls = 0;
        ResultPtr r(raw);
        Call& call = *flight.front();
        const auto status = PQresultStatus(raw);
        if (status == PGRES_PIPELINE_SYNC) {
            call.done = true;
            finished.push_back(std::move(flight.front()));
            flight.pop_front();
            counted_locked();
            if (flight.empty()) {
                c.disarm();
            } else {
                c.arm_until(flight.front()->deadline);
            }
            continue;
        }
        if (call.preparing && !call.parsed) {
            call.parsed = true;
            if (status == PGRES_COMMAND_OK) {
                continue;
            }
            if (status == PGRES_FATAL_ERROR) {
                // Not prepared: joiners that bound the name meanwhile are
                // refused (26000) and prepare it afresh.
                c.cache_.drop_name(call.name, false);
                call.result = std::unexpected(statement_error(raw));
                call.failed = true;
                continue;
            }
            fail_all_locked(c.fail(ErrorKind::Io, trimmed(PQresultErrorMessage(raw))), finished);
            return;
        }
        switch (status) {
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
            case PGRES_EMPTY_QUERY:
                if (drops_prepared_statements(raw)) {
                    c.cache_.clear();
                }
                if (!call.failed) {
                    call.result = Rows(std::move(r));
                }
                break;
            case PGRES_PIPELINE_ABORTED:
                break;  // skipped after its Parse failed
            case PGRES_FATAL_ERROR:
                if (!call.failed) {
                    if (!call.preparing && stale_statement(raw)) {
                        call.stale = true;
                        c.cache_.drop_name(
                            call.name,
                            std::strcmp(PQresultErrorField(raw, PG_DIAG_SQLSTATE), "26000") != 0);
                    }
                    call.result = std::unexpected(statement_error(raw));
                    call.failed = true;
                }
                break;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                fail_all_locked(c.fail(ErrorKind::Io, "COPY is not supported"), finished);
                return;
            default:
                fail_all_locked(c.fail(ErrorKind::Io, trimmed(PQresultErrorMessage(raw))),
                                finished);
                return;
        }
    }
    if (flight.empty()) {
        return;
    }
    if (PQstatus(pq) == CONNECTION_BAD) {
        // A server-side end of the session (57P01) keeps its SQLSTATE for the
        // statement it came in, but counts as a failure of the connection.
        const Call& front = *flight.front();
        Error first = front.failed ? front.result.error() : lost_connection();
        first.kind = ErrorKind::Io;
        fail_all_locked(std::move(first), finished);
    } else if (nulls > 1) {
        fail_all_locked(c.fail(ErrorKind::Io, "the pipeline lost its place"), finished);
    }
}

void Shared::fail_all_locked(Error first, Finished& finished) {
    conn->broken_ = true;
    bool front = true;
    for (auto& call : flight) {
        call->result = std::unexpected(front ? first : lost_connection());
        call->done = true;
        front = false;
        finished.push_back(std::move(call));
    }
    flight.clear();
    counted_locked();
}

void Shared::counted_locked() {
    in_flight.store(flight.size(), std::memory_order_relaxed);
    oldest.store(flight.empty() ? 0 : flight.front()->started.time_since_epoch().count(),
                 std::memory_order_relaxed);
}

ConnPtr Shared::retire_locked() {
    Conn& c = *conn;
    if (!c.broken_ && PQexitPipelineMode(c.core_->pq) != 1) {
        c.broken_ = true;
    }
    c.disarm();
    c.busy_ = false;
    c.touch();
    if (homed()) {
        // Off its home's reactor while the lock is held: its home's shutdown
        // (which takes the lock) may otherwise destroy that reactor before
        // the give-back, on another thread, gets to the socket.
        c.park();
    }
    return std::move(conn);
}

namespace {

void watch_round(const std::shared_ptr<PoolState>& s);

void schedule_watch(const std::shared_ptr<PoolState>& s) {
    s->home_watch.expires_after(kHomeWatchRound);
    s->home_watch.async_wait([w = std::weak_ptr<PoolState>(s)](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        if (auto s = w.lock()) {
            watch_round(s);
        }
    });
}

// The connections homed on tasks' contexts.
std::vector<std::shared_ptr<Shared>> homed_connections(PoolState& s) {
    std::vector<std::shared_ptr<Shared>> out;
    std::lock_guard lock(s.m);
    for (const auto& e : s.shared) {
        if (e.raw->homed()) {
            // Released after the lock, should it be the last owner.
            if (auto sh = e.shared.lock()) {
                out.push_back(std::move(sh));
            }
        }
    }
    return out;
}

void watch_round(const std::shared_ptr<PoolState>& s) {
    auto homed = homed_connections(*s);
    for (const auto& sh : homed) {
        Shared::look_after(sh);
    }
    if (homed.empty()) {
        s->watching.store(false);
        // A statement sent meanwhile may have seen the watch still on.
        if (homed_connections(*s).empty() || s->watching.exchange(true)) {
            return;
        }
    }
    schedule_watch(s);
}

// The executor a connection that the task makes shared is homed on: the
// plain executor of its io_context where the task's is one, without what a
// task's executor may carry; else the task's own (a strand, or an executor
// wrapping one with something of its own).
asio::any_io_executor home_of(const asio::any_io_executor& task) {
    if (const auto* plain = task.target<asio::io_context::executor_type>()) {
        return *plain;
    }
    return task;
}

// How many shared connections a statement tries before it waits for the
// lock of the first it found taken.
constexpr std::size_t kJoinTries = 3;

// Joins the least busy shared connection whose lock is free (another
// thread holding it sends or reads for a few microseconds, which is better
// spent on another connection than in a wait); with every one tried taken,
// waits for the first. Null when none takes joiners; `sh` is the one joined.
std::shared_ptr<Call> join_free(PoolState& s, const asio::any_io_executor& task,
                                std::string_view sql, ParamView params, Clock::time_point deadline,
                                std::shared_ptr<Shared>& sh,
                                const asio::execution_context* home = nullptr) {
    std::array<const Shared*, kJoinTries> tried{};
    std::shared_ptr<Shared> first_busy;
    for (std::size_t n = 0; n < kJoinTries; ++n) {
        sh = shared_for(s, std::span(tried.data(), n), home);
        if (!sh) {
            break;
        }
        bool busy = false;
        if (auto call = sh->join(task, sql, params, deadline, false, &busy)) {
            return call;
        }
        if (!busy) {
            return nullptr;  // it takes no more
        }
        tried[n] = sh.get();
        if (!first_busy) {
            first_busy = sh;
        }
    }
    sh = std::move(first_busy);
    return sh ? sh->join(task, sql, params, deadline, false) : nullptr;
}

// Joins the shared connection last homed on `context`, when it is homed
// there still and takes joiners, without the pool's lock; a connection
// whose lock another thread holds is left for the other ways. Null
// otherwise.
std::shared_ptr<Call> join_home(PoolState& s, const asio::any_io_executor& task,
                                asio::execution_context& context, std::string_view sql,
                                ParamView params, Clock::time_point deadline,
                                std::shared_ptr<Shared>& sh) {
    if (s.closed.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    sh = HomeShared::of(context).find(s);
    if (!sh || sh->home_context.load(std::memory_order_relaxed) != &context) {
        return nullptr;
    }
    bool busy = false;
    return sh->join(task, sql, params, deadline, false, &busy);
}

// A connection borrowed for one statement, given back on every path.
struct Borrowed {
    PoolState& pool;
    ConnPtr conn;
    ~Borrowed() {
        if (conn) {
            give_back(pool, std::move(conn));
        }
    }
};

}  // namespace

void watch_homes(PoolState& s) {
    // Against the watch's last round, which turns it off and then looks
    // for statements in flight once more.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s.watching.load(std::memory_order_relaxed) || s.watching.exchange(true)) {
        return;
    }
    asio::post(s.reader_ex, [w = s.weak_from_this()] {
        if (auto p = w.lock()) {
            schedule_watch(p);
        }
    });
}

namespace {

enum class Answer { Taken, GaveUp, Stale };

// Once the caller of `call` (on `sh`) is resumed: the result taken into
// `out` when it came; else the statement is left to the connection. A
// statement refused for being stale (which had no effect) may run once
// more.
Answer take_answer(Shared& sh, Call& call, bool signalled, Result<Rows>& out) {
    bool done = false;
    if (signalled) {
        // The result was in before the signal, and nothing writes it any
        // more; the lock waits for the signaller to let go.
        std::lock_guard lock(call.handing);
        done = call.done;
    } else {
        // Given up (or its context is going): the reader may be filling it
        // in this very moment.
        std::lock_guard lock(sh.m);
        done = call.done;
    }
    if (!done) {
        sh.abandon(call);
        return Answer::GaveUp;
    }
    out = std::move(call.result);
    return call.stale ? Answer::Stale : Answer::Taken;
}

// A statement that found no shared connection to join on its own context
// at once (or ran stale there): every other way, each of which may wait.
// Kept apart from pool_statement so that the common path's coroutine frame
// stays small (one Asio recycles on its thread rather than allocating).
asio::awaitable<Result<Rows>> pool_statement_waiting(std::shared_ptr<PoolState> s,
                                                     std::string_view sql, ParamView params,
                                                     Clock::time_point deadline, bool retried,
                                                     bool home_tried) {
    const auto task = co_await asio::this_coro::executor;
    const auto limit = s->settings.statement_limit;
    const bool sharing = s->settings.pipeline_depth > 1;
    for (;;) {
        std::shared_ptr<Shared> sh;
        std::shared_ptr<Call> call;
        // A connection homed on this task's context first, whose answers
        // are read here; then a free one, made shared and homed here; then
        // one homed elsewhere, whose home hands the answer over.
        if (sharing && !home_tried) {
            call = join_free(*s, task, sql, params, deadline, sh,
                             &asio::query(task, asio::execution::context));
        }
        home_tried = false;
        if (!call) {
            Borrowed own{*s, take_ready(*s)};
            if (!own.conn && sharing) {
                call = join_free(*s, task, sql, params, deadline, sh);
            }
            if (!call && !own.conn) {
                auto l = co_await lease(s, sharing, sql, params, deadline);
                if (!l) {
                    co_return std::unexpected(std::move(l.error()));
                }
                own.conn = std::move(l->conn);
                sh = std::move(l->join);
                call = std::move(l->call);
                if (!call && own.conn && sharing) {
                    // Served after a wait, while a shared connection takes
                    // joiners again: this one goes with those in flight
                    // there, and the connection it was given goes on to the
                    // next waiter at once.
                    call = join_free(*s, task, sql, params, deadline, sh);
                    if (call) {
                        give_back(*s, std::move(own.conn));
                    }
                }
            }
            if (!call && own.conn) {
                sh = nullptr;
                if (sharing) {
                    if (own.conn->needs_settling()) {
                        auto settled = co_await own.conn->settle(limit);
                        if (!settled) {
                            co_return std::unexpected(std::move(settled.error()));
                        }
                    }
                    sh = Shared::install(s, own.conn, home_of(task));
                }
                if (!sh) {
                    // Nothing is shared (or the pool closed meanwhile): a
                    // connection of its own.
                    Conn* c = own.conn.get();
                    auto r = co_await Conn::statement(c, false, sql, params, limit);
                    co_return r;
                }
            }
            if (!call) {
                // A shared connection this caller made, or was handed while
                // it waited in the pool.
                call = sh->join(task, sql, params, deadline, true);
                if (!call) {
                    continue;  // it went back before this ran
                }
            }
        }
        Waiting::Listed<Call> listed(Waiting::of(task), *call);
        auto got = co_await call->signal.async_receive(asio::as_tuple(asio::use_awaitable));
        Result<Rows> out{Rows{}};
        const Answer answer = take_answer(*sh, *call, !std::get<0>(got), out);
        if (answer == Answer::GaveUp) {
            co_return std::unexpected(given_up());
        }
        // Refused for a stale statement, which had no effect: prepared
        // afresh and run once more, within the same deadline.
        if (answer == Answer::Stale && !retried) {
            retried = true;
            continue;
        }
        co_return out;
    }
}

}  // namespace

asio::awaitable<Result<Rows>> pool_statement(std::shared_ptr<PoolState> s, std::string_view sql,
                                             ParamView params) {
    const auto task = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + s->settings.statement_limit;
    bool retried = false;
    if (s->settings.pipeline_depth > 1) {
        // The common path: a connection homed on this task's context, whose
        // answers are read here; the one found there last first, then any.
        auto& context = asio::query(task, asio::execution::context);
        std::shared_ptr<Shared> sh;
        std::shared_ptr<Call> call = join_home(*s, task, context, sql, params, deadline, sh);
        if (!call) {
            call = join_free(*s, task, sql, params, deadline, sh, &context);
            if (call) {
                HomeShared::of(context).remember(sh);
            }
        }
        if (call) {
            Waiting::Listed<Call> listed(Waiting::of(task), *call);
            auto got = co_await call->signal.async_receive(asio::as_tuple(asio::use_awaitable));
            Result<Rows> out{Rows{}};
            const Answer answer = take_answer(*sh, *call, !std::get<0>(got), out);
            if (answer == Answer::GaveUp) {
                co_return std::unexpected(given_up());
            }
            if (answer == Answer::Taken) {
                co_return out;
            }
            retried = true;  // stale: prepared afresh, once more
        }
    }
    auto rows =
        co_await pool_statement_waiting(std::move(s), sql, params, deadline, retried, !retried);
    co_return rows;
}

}  // namespace pg::detail
