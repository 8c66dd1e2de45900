#pragma once

// The hub's asynchronous runtime: one I/O context served by a group of worker
// threads, lanes (single-threaded I/O contexts, a thread each) for work that
// should stay on one thread, and the process-wide blocking pool beside them.
// The main thread drives one top-level awaitable with `block_on`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace runtime {

namespace asio = boost::asio;

struct RuntimeOptions {
    std::size_t workers = 0;  // 0: one per hardware thread
    std::size_t lanes = 0;    // 0: none
};

// The machine's hardware threads (at least two).
std::size_t hardware_threads();

namespace detail {
struct LaneSet;
}

// Another lane of the runtime whose lane `ex` is (or is a strand of): of the
// others the one with fewest holds (below), equals taken in turn; for a
// connection that a task on `ex` opens and then moves bytes through, so
// that the connection's steps and the task's run on a thread each. None
// when `ex` is not a lane or its runtime has one.
std::optional<asio::any_io_executor> lane_beside(const asio::any_io_executor& ex);

// Work that stays on a lane for long and may keep its thread busy (a
// connection moving a transfer's or a session's bytes), counted on its lane
// while the hold lives, so that the next such work goes where there is
// least of it.
class LaneHold {
  public:
    LaneHold() = default;
    LaneHold(LaneHold&& other) noexcept;
    LaneHold& operator=(LaneHold&& other) noexcept;
    LaneHold(const LaneHold&) = delete;
    LaneHold& operator=(const LaneHold&) = delete;
    ~LaneHold() { release(); }

    explicit operator bool() const { return set_ != nullptr; }

  private:
    friend LaneHold hold_lane(const asio::any_io_executor& ex);
    void release() noexcept;

    std::shared_ptr<detail::LaneSet> set_;
    std::size_t index_ = 0;
};

// A hold on the lane `ex` is (or is a strand of); an empty one when `ex` is
// no lane.
LaneHold hold_lane(const asio::any_io_executor& ex);
// The holds on the lane `ex` is; 0 when it is no lane.
std::size_t lane_holds(const asio::any_io_executor& ex);

// An io_context whose services can be shut down ahead of its destruction.
// Objects cross between contexts (a connection moved to another lane keeps
// the TLS timers of the lane it came in on), so a set of contexts is shut
// down together, every pending handler destroyed while all their services
// still stand, before any one of them is destroyed.
class Context : public asio::io_context {
  public:
    using asio::io_context::io_context;
    void shut_down() { shutdown(); }
};

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // stops the workers, joins them and shuts every context down
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }
    BlockingPool& blocking() { return blocking_pool(); }
    std::size_t workers() const { return threads_.size(); }

    // The lanes' executors. Everything posted to one runs on that lane's one
    // thread, so a task placed there needs no strand and its steps never
    // wake another thread.
    const std::vector<asio::any_io_executor>& lanes() const { return lane_executors_; }

    // Runs `main` on a strand of the workers and waits on this thread for its
    // end; its exception is rethrown here.
    template <class T>
    T block_on(asio::awaitable<T> main) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(asio::make_strand(io_), drive(std::move(main), std::move(done)),
                       asio::detached);
        return result.get();
    }

  private:
    template <class T>
    static asio::awaitable<void> drive(asio::awaitable<T> main, std::promise<T> done) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(main);
                done.set_value();
            } else {
                done.set_value(co_await std::move(main));
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    }

    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    Context io_;
    std::optional<Guard> guard_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Context>> lanes_;
    std::vector<std::thread> lane_threads_;
    std::vector<Guard> lane_guards_;
    std::vector<asio::any_io_executor> lane_executors_;
    std::shared_ptr<detail::LaneSet> lane_set_;
};

}  // namespace runtime
