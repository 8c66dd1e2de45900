#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>

namespace runtime {

std::string_view display(JoinError e) {
    switch (e) {
        case JoinError::Aborted:
            return "the task was aborted";
        case JoinError::Failed:
            return "the task failed";
    }
    return "the task failed";
}

std::string display(Lagged l) {
    return fmt::format("missed {} values", l.missed);
}

std::size_t hardware_threads() {
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}

namespace {

std::size_t default_threads() {
    return hardware_threads();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(threads == 0 ? std::max<std::size_t>(default_threads() * 2, 8) : threads),
      pool_(threads_) {}

BlockingPool::~BlockingPool() {
    pool_.join();
}

BlockingPool& blocking_pool() {
    // OpenSSL reads its configuration once, on the first thread that uses it,
    // and the error state it makes for that thread meanwhile is not freed
    // when that thread is one of the pool's workers (904 bytes, found by the
    // leak checker). So it is read here, before any worker exists, on the
    // thread that builds the pool.
    static const bool openssl_started = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    static BlockingPool pool;
    (void)openssl_started;
    return pool;
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    co_await sleep_until(std::chrono::steady_clock::now() + d);
}

namespace detail {

// The lanes of one runtime, known to lane_beside while it runs.
struct LaneSet {
    std::vector<const asio::execution_context*> contexts;
    std::vector<asio::any_io_executor> executors;
    std::atomic<std::size_t> next{0};
};

namespace {

std::mutex lane_sets_mu;
std::vector<std::shared_ptr<LaneSet>> lane_sets;

}  // namespace

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
    co_await runtime::sleep_until(at);
}

void shuffle_order(std::size_t* order, std::size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    std::shuffle(order, order + n, rng);
}

}  // namespace detail

std::optional<asio::any_io_executor> lane_beside(const asio::any_io_executor& ex) {
    const auto inner = detail::TaskCore::unwrap(ex);
    const asio::execution_context* context = &asio::query(inner, asio::execution::context);
    std::lock_guard lock(detail::lane_sets_mu);
    for (const auto& set : detail::lane_sets) {
        const auto& contexts = set->contexts;
        const auto own = std::find(contexts.begin(), contexts.end(), context);
        if (own == contexts.end()) {
            continue;
        }
        const std::size_t n = contexts.size();
        if (n < 2) {
            return std::nullopt;
        }
        const std::size_t mine = static_cast<std::size_t>(own - contexts.begin());
        const std::size_t k = set->next.fetch_add(1, std::memory_order_relaxed) % (n - 1);
        return set->executors[k >= mine ? k + 1 : k];
    }
    return std::nullopt;
}

Runtime::Runtime(RuntimeOptions options) {
    guard_.emplace(io_.get_executor());
    auto n = options.workers == 0 ? default_threads() : options.workers;
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
    for (std::size_t i = 0; i < options.lanes; ++i) {
        // A concurrency hint of one: the context is only ever run by its
        // own thread, which lets it keep its own handlers off the shared
        // queue.
        auto& lane = *lanes_.emplace_back(std::make_unique<asio::io_context>(1));
        lane_guards_.emplace_back(lane.get_executor());
        lane_executors_.emplace_back(lane.get_executor());
        lane_threads_.emplace_back([&lane] { lane.run(); });
    }
    if (!lanes_.empty()) {
        lane_set_ = std::make_shared<detail::LaneSet>();
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            lane_set_->contexts.push_back(lanes_[i].get());
            lane_set_->executors.push_back(lane_executors_[i]);
        }
        std::lock_guard lock(detail::lane_sets_mu);
        detail::lane_sets.push_back(lane_set_);
    }
}

Runtime::~Runtime() {
    if (lane_set_) {
        std::lock_guard lock(detail::lane_sets_mu);
        std::erase(detail::lane_sets, lane_set_);
    }
    guard_.reset();
    lane_guards_.clear();
    io_.stop();
    for (auto& lane : lanes_) {
        lane->stop();
    }
    for (auto& t : threads_) {
        t.join();
    }
    for (auto& t : lane_threads_) {
        t.join();
    }
}

}  // namespace runtime
