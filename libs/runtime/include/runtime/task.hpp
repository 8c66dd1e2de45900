#pragma once

// Spawned tasks that can be aborted and joined, and join sets.
//
// Every task runs on a strand of its own made from the executor it is spawned
// on, so abort requests can be delivered to it safely from any thread.
// Aborting a task cancels the wait it is suspended in (or its next one); the
// task then ends at that suspension point and its join reports `Aborted`.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/detail/wait_list.hpp"

namespace runtime {

namespace asio = boost::asio;

enum class JoinError {
    Aborted,  // the task was aborted before it finished
    Failed,   // the task ended with an exception
};

std::string_view display(JoinError e);

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

// What abort needs of a running task, whatever its result type.
struct TaskCore {
    explicit TaskCore(const asio::any_io_executor& ex) : strand(asio::make_strand(unwrap(ex))) {}

    // A task spawned from inside another strand gets a strand of the
    // underlying executor, not one layered on the caller's, so that it runs
    // beside its spawner instead of queueing behind it.
    static asio::any_io_executor unwrap(const asio::any_io_executor& ex) {
        using IoStrand = asio::strand<asio::io_context::executor_type>;
        using AnyStrand = asio::strand<asio::any_io_executor>;
        if (const auto* s = ex.target<IoStrand>()) {
            return s->get_inner_executor();
        }
        if (const auto* s = ex.target<AnyStrand>()) {
            return unwrap(s->get_inner_executor());
        }
        return ex;
    }

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // touched on the strand only
    bool finished = false;             // touched on the strand only
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> done{false};

    static void abort(const std::shared_ptr<TaskCore>& core) {
        if (core->done.load() || core->abort_requested.exchange(true)) {
            return;
        }
        asio::dispatch(core->strand, [core] {
            if (!core->finished) {
                core->signal.emit(asio::cancellation_type::terminal);
            }
        });
    }
};

// The completion handler of a spawned task. The task's cancellation signal
// lives in its core, and Asio reaches into that signal until the spawned
// coroutine is wholly gone, which is after this handler has been called; so
// the core is let go only from a later turn of the executor.
struct KeepCore {
    explicit KeepCore(std::shared_ptr<TaskCore> c) : core(std::move(c)) {}
    // Spelled out: Asio moves this handler into a coroutine frame, where GCC
    // 12 can copy a class with an implicit move constructor bitwise.
    KeepCore(KeepCore&& o) noexcept : core(std::move(o.core)) {}
    KeepCore(const KeepCore& o) : core(o.core) {}

    std::shared_ptr<TaskCore> core;

    void operator()(std::exception_ptr) {
        auto strand = core->strand;
        asio::post(strand, [c = std::move(core)] {});
    }
};

// Where a finished task's result goes. A std::function, not a closure: GCC 12
// can copy a closure bitwise when it moves it into a coroutine frame.
template <class T>
using Sink = std::function<void(JoinResult<T>)>;

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskCore> core, asio::awaitable<T> body,
                               Sink<T> sink) {
    std::optional<JoinResult<T>> result;
    try {
        if (core->abort_requested.load()) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            result.emplace();
        } else {
            result.emplace(co_await std::move(body));
        }
    } catch (...) {
        result.emplace(
            std::unexpected(core->abort_requested.load() ? JoinError::Aborted : JoinError::Failed));
    }
    core->finished = true;
    core->done.store(true);
    sink(std::move(*result));
}

// Callables reach coroutines behind a pointer: GCC 12 can copy a closure
// bitwise when it moves it into a coroutine frame.
template <class F>
asio::awaitable<void> call_task(std::shared_ptr<F> f) {
    co_await (*f)();
}

template <class T, class F>
asio::awaitable<T> call_task_value(std::shared_ptr<F> f) {
    co_return co_await (*f)();
}

// Turns a callable returning an awaitable into an awaitable that keeps the
// callable (and its captures) alive for as long as it runs.
template <class F>
auto hold(F f) {
    using A = std::invoke_result_t<F&>;
    using T = typename A::value_type;
    auto held = std::make_shared<F>(std::move(f));
    if constexpr (std::is_void_v<T>) {
        return call_task(std::move(held));
    } else {
        return call_task_value<T>(std::move(held));
    }
}

template <class T>
struct TaskState {
    std::mutex mu;
    std::optional<JoinResult<T>> result;
    WaitList waiters;
};

}  // namespace detail

// Aborts one task; copies reach the same task. Aborting a finished task does
// nothing.
class AbortHandle {
  public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

    void abort() const {
        if (core_) {
            detail::TaskCore::abort(core_);
        }
    }
    bool is_finished() const { return !core_ || core_->done.load(); }

  private:
    std::shared_ptr<detail::TaskCore> core_;
};

// The handle of one spawned task. Dropping the handle detaches the task: it
// keeps running. `join` may be awaited once.
template <class T>
class Task {
  public:
    Task() = default;
    Task(std::shared_ptr<detail::TaskCore> core, std::shared_ptr<detail::TaskState<T>> state)
        : core_(std::move(core)), state_(std::move(state)) {}

    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    void abort() const { AbortHandle(core_).abort(); }
    AbortHandle abort_handle() const { return AbortHandle(core_); }
    bool is_finished() const { return !core_ || core_->done.load(); }

    // Waits for the task to end and gives its result. Cancelling the wait
    // (aborting the awaiting task) leaves the joined task running.
    asio::awaitable<JoinResult<T>> join() {
        auto state = state_;
        auto ready = [&] { return state->result.has_value(); };
        co_await state->waiters.wait(state->mu, ready);
        std::lock_guard lock(state->mu);
        auto out = std::move(*state->result);
        state->result.reset();
        co_return out;
    }

  private:
    std::shared_ptr<detail::TaskCore> core_;
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` on a new strand of `ex`.
template <class T>
Task<T> spawn(asio::any_io_executor ex, asio::awaitable<T> body) {
    auto core = std::make_shared<detail::TaskCore>(ex);
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::Sink<T> sink = [state](JoinResult<T> r) {
        detail::Woken woken;
        std::lock_guard lock(state->mu);
        state->result.emplace(std::move(r));
        state->waiters.wake_all(woken);
    };
    asio::co_spawn(core->strand, detail::run_task<T>(core, std::move(body), std::move(sink)),
                   asio::bind_cancellation_slot(core->signal.slot(), detail::KeepCore{core}));
    return Task<T>(std::move(core), std::move(state));
}

// Starts the awaitable that `f()` returns; `f` and its captures live as long
// as the task.
template <class F>
requires std::is_invocable_v<F&>
auto spawn(asio::any_io_executor ex, F f) {
    return spawn(std::move(ex), detail::hold(std::move(f)));
}

struct DrainOutcome {
    std::size_t finished = 0;  // tasks that ended within the limit
    std::size_t aborted = 0;   // tasks still running at the limit, now aborted
};

namespace detail {

template <class T>
struct SetState {
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<TaskCore>> running;
    std::deque<std::pair<std::uint64_t, JoinResult<T>>> finished;
    std::uint64_t next_id = 0;
    WaitList waiters;
};

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at);

}  // namespace detail

// A set of tasks owned by one task. Finished tasks are reaped with
// `join_next`/`try_join_next`; dropping the set aborts every task still in it.
template <class T>
class JoinSet {
  public:
    explicit JoinSet(asio::any_io_executor ex)
        : ex_(std::move(ex)), state_(std::make_shared<detail::SetState<T>>()) {}
    JoinSet(JoinSet&&) noexcept = default;
    JoinSet& operator=(JoinSet&& other) noexcept {
        if (this != &other) {
            abort_all();
            ex_ = std::move(other.ex_);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;
    ~JoinSet() { abort_all(); }

    AbortHandle spawn(asio::awaitable<T> body) { return start(std::move(body)).second; }

    template <class F>
    requires std::is_invocable_v<F&> AbortHandle spawn(F f) {
        return spawn(detail::hold(std::move(f)));
    }

    // As spawn, giving the task's id in the set: the id its result is
    // reaped with by `try_reap`.
    std::uint64_t spawn_tracked(asio::awaitable<T> body) { return start(std::move(body)).first; }

    // Tasks spawned and not yet reaped (running or finished).
    std::size_t size() const {
        if (!state_) {
            return 0;
        }
        std::lock_guard lock(state_->mu);
        return state_->running.size() + state_->finished.size();
    }
    bool empty() const { return size() == 0; }

    // The result of a finished task, if one is waiting to be reaped.
    std::optional<JoinResult<T>> try_join_next() {
        std::lock_guard lock(state_->mu);
        return take();
    }

    // The same with the task's id, so that a task that failed can be named.
    std::optional<std::pair<std::uint64_t, JoinResult<T>>> try_reap() {
        std::lock_guard lock(state_->mu);
        if (state_->finished.empty()) {
            return std::nullopt;
        }
        auto out = std::move(state_->finished.front());
        state_->finished.pop_front();
        return out;
    }

  private:
    std::pair<std::uint64_t, AbortHandle> start(asio::awaitable<T> body) {
        auto core = std::make_shared<detail::TaskCore>(ex_);
        std::uint64_t id = 0;
        {
            std::lock_guard lock(state_->mu);
            id = state_->next_id++;
            state_->running.emplace(id, core);
        }
        detail::Sink<T> sink = [state = state_, id](JoinResult<T> r) {
            // The finished task's core goes after the lock.
            std::shared_ptr<detail::TaskCore> core;
            detail::Woken woken;
            std::lock_guard lock(state->mu);
            if (auto it = state->running.find(id); it != state->running.end()) {
                core = std::move(it->second);
                state->running.erase(it);
            }
            state->finished.emplace_back(id, std::move(r));
            state->waiters.wake_all(woken);
        };
        asio::co_spawn(core->strand, detail::run_task<T>(core, std::move(body), std::move(sink)),
                       asio::bind_cancellation_slot(core->signal.slot(), detail::KeepCore{core}));
        return {id, AbortHandle(core)};
    }

  public:
    // Waits for the next task to finish; nothing when the set is empty.
    // Cancelling the wait loses no result.
    asio::awaitable<std::optional<JoinResult<T>>> join_next() {
        auto state = state_;
        auto ready = [&] { return !state->finished.empty() || state->running.empty(); };
        co_await state->waiters.wait(state->mu, ready);
        std::lock_guard lock(state->mu);
        co_return take();
    }

    void abort_all() {
        if (!state_) {
            return;
        }
        std::map<std::uint64_t, std::shared_ptr<detail::TaskCore>> running;
        {
            std::lock_guard lock(state_->mu);
            running = state_->running;
        }
        for (auto& [id, core] : running) {
            detail::TaskCore::abort(core);
        }
    }

    // Aborts every task and waits until all have ended, discarding results.
    asio::awaitable<void> shutdown() {
        abort_all();
        for (;;) {
            auto next = co_await join_next();
            if (!next) {
                break;
            }
        }
    }

    // Reaps tasks as they finish, discarding their results, until the set is
    // empty or `limit` has passed; then aborts the tasks still running and
    // returns without waiting for them.
    asio::awaitable<DrainOutcome> drain(std::chrono::steady_clock::duration limit);

  private:
    std::optional<JoinResult<T>> take() {
        if (state_->finished.empty()) {
            return std::nullopt;
        }
        auto out = std::move(state_->finished.front().second);
        state_->finished.pop_front();
        return out;
    }

    asio::any_io_executor ex_;
    std::shared_ptr<detail::SetState<T>> state_;
};

}  // namespace runtime

#include "runtime/race.hpp"

template <class T>
boost::asio::awaitable<runtime::DrainOutcome> runtime::JoinSet<T>::drain(
    std::chrono::steady_clock::duration limit) {
    DrainOutcome out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto next = co_await race(join_next(), detail::sleep_until(deadline));
        if (next.index() == 1) {
            break;
        }
        if (!std::get<0>(next)) {
            co_return out;
        }
        ++out.finished;
    }
    {
        std::lock_guard lock(state_->mu);
        out.aborted = state_->running.size();
    }
    abort_all();
    co_return out;
}
