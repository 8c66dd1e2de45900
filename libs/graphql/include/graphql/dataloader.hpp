#pragma once

// Batch loaders: keys asked by any resolver (of any request) within one
// window are read together by one call, each key once. Nothing is kept
// between batches. Each batch runs as its own task, so it finishes and hands
// out its results even when the resolver that started it has gone.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace graphql {

namespace asio = boost::asio;

struct LoaderOptions {
    std::chrono::steady_clock::duration window = std::chrono::milliseconds(10);
    std::size_t max_batch = 1000;
    // Waits out a batch's window; when empty, a steady timer of `window`
    // does. A test closes its windows itself with it, where a slow machine
    // would let the wall clock close one between two requests meant to
    // share it.
    std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> wait_window;
};

// K: the key (hashable, comparable); V: the value; E: the batch's error.
template <class K, class V, class E, class Hash = std::hash<K>>
class DataLoader {
  public:
    using Map = std::unordered_map<K, V, Hash>;
    // Reads one batch of distinct keys; a key the map lacks has no value.
    using Fetch = std::function<asio::awaitable<std::expected<Map, E>>(std::vector<K>)>;
    // The value of a key, none, or the failed batch's error, shared by all
    // of that batch's keys.
    using Result = std::expected<std::optional<V>, std::shared_ptr<const E>>;

    DataLoader(asio::any_io_executor executor, Fetch fetch, LoaderOptions options = {})
        : state_(std::make_shared<State>(std::move(executor), std::move(fetch), options)) {}
    // Each batch runs on the executor of the request that opened it, so a
    // loader made before any executor exists serves every thread's requests.
    explicit DataLoader(Fetch fetch, LoaderOptions options = {})
        : state_(std::make_shared<State>(asio::any_io_executor(), std::move(fetch), options)) {}

    // Waits for the key's batch. A requester that is cancelled stops
    // waiting at once (with `operation_aborted`); its batch still runs.
    asio::awaitable<Result> load(K key) const {
        // Not a coroutine itself: the initiation runs when the result is
        // awaited, and no temporary lives inside a co_await expression.
        return asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, Result)>(
            Initiation{state_, std::move(key)}, asio::use_awaitable);
    }

  private:
    using Handler = asio::any_completion_handler<void(std::exception_ptr, Result)>;

    struct State;

    struct Initiation {
        std::shared_ptr<State> state;
        K key;

        template <class H>
        void operator()(H handler) {
            auto waiter = std::make_shared<Waiter>();
            waiter->executor = asio::get_associated_executor(handler, state->executor);
            auto slot = asio::get_associated_cancellation_slot(handler);
            waiter->handler.emplace(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([state = state, waiter](asio::cancellation_type) {
                    std::optional<Handler> h = state->take_handler(*waiter);
                    if (!h)
                        return;
                    asio::post(waiter->executor, [h = std::move(*h)]() mutable {
                        std::move(h)(std::make_exception_ptr(boost::system::system_error(
                                         asio::error::operation_aborted)),
                                     Result());
                    });
                });
            }
            state->enqueue(std::move(key), std::move(waiter));
        }
    };

    struct Waiter {
        std::optional<Handler> handler;  // taken by whoever completes it
        asio::any_io_executor executor;  // where the requester resumes
    };

    struct Batch {
        std::vector<K> keys;
        std::unordered_set<K, Hash> distinct;
        std::vector<std::pair<K, std::shared_ptr<Waiter>>> waiters;
        bool taken = false;
    };

    struct State : std::enable_shared_from_this<State> {
        State(asio::any_io_executor ex, Fetch f, LoaderOptions o)
            : executor(std::move(ex)), fetch(std::move(f)), options(o) {}

        asio::any_io_executor executor;
        Fetch fetch;
        LoaderOptions options;
        std::mutex mutex;
        std::shared_ptr<Batch> open;

        void enqueue(K key, std::shared_ptr<Waiter> waiter) {
            const asio::any_io_executor runner = executor ? executor : waiter->executor;
            std::shared_ptr<Batch> start_window;
            std::shared_ptr<Batch> run_now;
            {
                std::lock_guard lock(mutex);
                if (!open) {
                    open = std::make_shared<Batch>();
                    start_window = open;
                }
                if (open->distinct.insert(key).second)
                    open->keys.push_back(key);
                open->waiters.emplace_back(std::move(key), std::move(waiter));
                if (open->keys.size() >= options.max_batch) {
                    open->taken = true;
                    run_now = std::move(open);
                    open.reset();
                }
            }
            auto self = this->shared_from_this();
            if (start_window) {
                asio::co_spawn(runner, self->window(start_window), asio::detached);
            }
            if (run_now)
                asio::co_spawn(runner, self->run(run_now), asio::detached);
        }

        // The window of a batch: after it, the batch is read unless it was
        // already taken because it filled up.
        asio::awaitable<void> window(std::shared_ptr<Batch> batch) {
            if (options.wait_window) {
                // Made outside the co_await, as the fetch is below.
                asio::awaitable<void> waiting = std::invoke(options.wait_window, options.window);
                co_await std::move(waiting);
            } else {
                asio::steady_timer timer(co_await asio::this_coro::executor, options.window);
                co_await timer.async_wait(asio::use_awaitable);
            }
            if (take(batch))
                co_await run(std::move(batch));
        }

        // Locks are taken only in plain functions, never across a suspension.
        bool take(const std::shared_ptr<Batch>& batch) {
            std::lock_guard lock(mutex);
            if (batch->taken)
                return false;
            batch->taken = true;
            if (open == batch)
                open.reset();
            return true;
        }

        std::optional<Handler> take_handler(Waiter& waiter) {
            mutex.lock();
            std::optional<Handler> h = std::move(waiter.handler);
            waiter.handler.reset();
            mutex.unlock();
            return h;
        }

        asio::awaitable<void> run(std::shared_ptr<Batch> batch) {
            std::expected<Map, std::shared_ptr<const E>> outcome = Map{};
            std::exception_ptr thrown;
            try {
                // Made outside the co_await: GCC 12 moves a callable member
                // named inside a co_await expression out of its object.
                asio::awaitable<std::expected<Map, E>> reading = std::invoke(fetch, batch->keys);
                auto fetched = co_await std::move(reading);
                if (fetched) {
                    outcome = std::move(*fetched);
                } else {
                    outcome =
                        std::unexpected(std::make_shared<const E>(std::move(fetched.error())));
                }
            } catch (...) {
                // A fetch that throws fails its batch: every waiting key gets
                // the exception, never an empty answer that reads as no data.
                thrown = std::current_exception();
            }
            for (auto& [key, waiter] : batch->waiters) {
                std::optional<Handler> h = take_handler(*waiter);
                if (!h)
                    continue;  // its requester stopped waiting
                if (thrown) {
                    asio::post(waiter->executor, [h = std::move(*h), thrown]() mutable {
                        std::move(h)(thrown, Result());
                    });
                    continue;
                }
                Result r = outcome ? Result(lookup(*outcome, key))
                                   : Result(std::unexpected(outcome.error()));
                asio::post(waiter->executor, [h = std::move(*h), r = std::move(r)]() mutable {
                    std::move(h)(nullptr, std::move(r));
                });
            }
        }

        static std::optional<V> lookup(const Map& map, const K& key) {
            auto it = map.find(key);
            if (it == map.end())
                return std::nullopt;
            return it->second;
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace graphql
