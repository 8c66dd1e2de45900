#pragma once

// A coroutine spawned with a stop signal of its own, which any thread may
// give and whose handle may be dropped at any time.
//
// Asio's co_spawn keeps its cancellation handler inside the signal it was
// bound to, and with it the coroutine's cancellation state; an emit from off
// the coroutine's executor dispatches a call that reaches back into that
// signal later. So the signal lives in a core shared by the handle, by the
// coroutine's completion (until a later turn of its executor: the Boost in
// use lets go of the signal before it calls the completion, and the later
// turn is a margin against one that reaches into it after the call) and by
// every stop under way, which is given on the coroutine's executor only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace runtime {

namespace asio = boost::asio;

namespace detail {

struct StopCore {
    explicit StopCore(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    asio::cancellation_signal signal;  // emitted on `ex` only
};

// The completion of a stoppable coroutine: lets its core go from a later
// turn of the executor.
struct KeepStopCore {
    explicit KeepStopCore(std::shared_ptr<StopCore> c) : core(std::move(c)) {}
    // Spelled out: Asio moves this handler into a coroutine frame, where GCC
    // 12 can copy a class with an implicit move constructor bitwise.
    KeepStopCore(KeepStopCore&& o) noexcept : core(std::move(o.core)) {}
    KeepStopCore(const KeepStopCore& o) : core(o.core) {}

    std::shared_ptr<StopCore> core;

    void operator()(std::exception_ptr) {
        auto ex = core->ex;
        asio::post(ex, [c = std::move(core)] {});
    }
};

}  // namespace detail

class Stoppable {
  public:
    Stoppable() = default;

    // Starts `body` on `ex` (a strand, or the executor of a one-thread
    // context: the signal is touched there only). What the body fails with
    // is dropped, as with asio::detached.
    static Stoppable spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
        auto core = std::make_shared<detail::StopCore>(ex);
        asio::co_spawn(
            ex, std::move(body),
            asio::bind_cancellation_slot(core->signal.slot(), detail::KeepStopCore{core}));
        return Stoppable(std::move(core));
    }

    // Cancels the wait the coroutine is in (or its next), from any thread:
    // at once when called on its executor, else from there a moment later.
    // After the coroutine has ended it does nothing.
    void stop(asio::cancellation_type type = asio::cancellation_type::terminal) const {
        if (!core_) {
            return;
        }
        asio::dispatch(core_->ex, [core = core_, type] { core->signal.emit(type); });
    }

    explicit operator bool() const { return static_cast<bool>(core_); }

  private:
    explicit Stoppable(std::shared_ptr<detail::StopCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::StopCore> core_;
};

}  // namespace runtime
