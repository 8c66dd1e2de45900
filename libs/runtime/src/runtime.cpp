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
#include <chrono>
#include <mutex>
#include <random>
#include <utility>

#include "runtime/allocator.hpp"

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

namespace {

// Threads of each kind beside the general pool: enough for the files and
// names a busy hub asks for at once, and a bound on what one of them that
// stalls can hold.
constexpr std::size_t file_threads = 8;
constexpr std::size_t name_threads = 8;

BlockingPool& pool_of(Work kind) {
    // OpenSSL reads its configuration once, on the first thread that uses it,
    // and the error state it makes for that thread meanwhile is not freed
    // when that thread is one of the pool's workers (904 bytes, found by the
    // leak checker). So it is read here, before any worker exists, on the
    // thread that builds the first pool.
    static const bool openssl_started = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)openssl_started;
    switch (kind) {
        case Work::Passwords: {
            static BlockingPool pool(password_threads);
            return pool;
        }
        case Work::Files: {
            static BlockingPool pool(file_threads);
            return pool;
        }
        case Work::Names: {
            // Never destroyed: a look-up of the system resolver cannot be
            // cut short, and the process's end would wait for each one
            // under way (as long as the resolver's own time-outs, where a
            // server stalls), long past the stop's limit. The process's end
            // takes its workers with it.
            static BlockingPool& pool = *new BlockingPool(name_threads);
            return pool;
        }
        case Work::General:
            break;
    }
    static BlockingPool pool;
    return pool;
}

}  // namespace

BlockingPool& blocking_pool() {
    return pool_of(Work::General);
}

BlockingPool& blocking_pool(Work kind) {
    return pool_of(kind);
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
    // The live holds on each lane.
    std::unique_ptr<std::atomic<std::size_t>[]> holds;
    // When a hold last ended (steady clock), and whether a give-back of the
    // heaps' kept room waits for the quiet after it.
    std::atomic<std::chrono::steady_clock::rep> last_end{0};
    std::atomic<bool> giving_back{false};
    // Whether a give-back is handing the room back (part of its work waits
    // on the blocking pool, whose answer comes back to a lane), and whether
    // the runtime is ending, after which none starts.
    std::atomic<bool> trimming{false};
    std::atomic<bool> ending{false};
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

namespace {

// The lane set holding `ex`'s lane and the lane's index in it; none when
// `ex` is no lane. Under lane_sets_mu.
std::optional<std::pair<std::shared_ptr<detail::LaneSet>, std::size_t>> lane_of(
    const asio::any_io_executor& ex) {
    const auto inner = detail::TaskCore::unwrap(ex);
    const asio::execution_context* context = &asio::query(inner, asio::execution::context);
    for (const auto& set : detail::lane_sets) {
        const auto& contexts = set->contexts;
        const auto own = std::find(contexts.begin(), contexts.end(), context);
        if (own != contexts.end()) {
            return std::pair{set, static_cast<std::size_t>(own - contexts.begin())};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<asio::any_io_executor> lane_beside(const asio::any_io_executor& ex) {
    std::lock_guard lock(detail::lane_sets_mu);
    const auto found = lane_of(ex);
    if (!found) {
        return std::nullopt;
    }
    const auto& [set, mine] = *found;
    const std::size_t n = set->contexts.size();
    if (n < 2) {
        return std::nullopt;
    }
    // From the next in turn round the others, the first holding fewest.
    const std::size_t start = set->next.fetch_add(1, std::memory_order_relaxed) % (n - 1);
    std::optional<std::size_t> chosen;
    std::size_t fewest = 0;
    for (std::size_t step = 0; step < n - 1; ++step) {
        const std::size_t k = (start + step) % (n - 1);
        const std::size_t lane = k >= mine ? k + 1 : k;
        const auto holds = set->holds[lane].load(std::memory_order_relaxed);
        if (!chosen || holds < fewest) {
            chosen = lane;
            fewest = holds;
        }
    }
    return set->executors[*chosen];
}

LaneHold::LaneHold(LaneHold&& other) noexcept : set_(std::move(other.set_)), index_(other.index_) {}

LaneHold& LaneHold::operator=(LaneHold&& other) noexcept {
    if (this != &other) {
        release();
        set_ = std::move(other.set_);
        index_ = other.index_;
    }
    return *this;
}

namespace {

// Once no hold has ended for give_back_after, the heaps of the set's
// threads give back the room they kept for the work that ended.
asio::awaitable<void> give_back_when_quiet(std::shared_ptr<detail::LaneSet> set) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const Clock::time_point ended{Clock::duration(set->last_end.load())};
        const auto due = ended + give_back_after;
        if (Clock::now() >= due) {
            break;
        }
        co_await sleep_until(due);
    }
    set->giving_back.store(false);
    // The runtime's end waits for a give-back that has begun; one that would
    // begin after the end has been called does not.
    set->trimming.store(true);
    struct Done {
        std::atomic<bool>& trimming;
        ~Done() { trimming.store(false); }
    } done{set->trimming};
    if (set->ending.load()) {
        co_return;
    }
    auto lanes = set->executors;
    co_await give_back_freed_memory(std::move(lanes));
}

}  // namespace

void LaneHold::release() noexcept {
    if (set_) {
        set_->holds[index_].fetch_sub(1, std::memory_order_relaxed);
        set_->last_end.store(std::chrono::steady_clock::now().time_since_epoch().count());
        if (!set_->giving_back.exchange(true)) {
            try {
                asio::co_spawn(set_->executors.front(), give_back_when_quiet(set_), asio::detached);
            } catch (...) {
                // Without the give-back the heaps only keep their room.
                set_->giving_back.store(false);
            }
        }
        set_.reset();
    }
}

LaneHold hold_lane(const asio::any_io_executor& ex) {
    LaneHold hold;
    std::lock_guard lock(detail::lane_sets_mu);
    if (auto found = lane_of(ex)) {
        found->first->holds[found->second].fetch_add(1, std::memory_order_relaxed);
        hold.set_ = std::move(found->first);
        hold.index_ = found->second;
    }
    return hold;
}

std::size_t lane_holds(const asio::any_io_executor& ex) {
    std::lock_guard lock(detail::lane_sets_mu);
    const auto found = lane_of(ex);
    return found ? found->first->holds[found->second].load(std::memory_order_relaxed) : 0;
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
        auto& lane = *lanes_.emplace_back(std::make_unique<Context>(1));
        lane_guards_.emplace_back(lane.get_executor());
        lane_executors_.emplace_back(lane.get_executor());
        lane_threads_.emplace_back([&lane] { lane.run(); });
    }
    if (!lanes_.empty()) {
        lane_set_ = std::make_shared<detail::LaneSet>();
        lane_set_->holds.reset(new std::atomic<std::size_t>[lanes_.size()]());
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
        {
            std::lock_guard lock(detail::lane_sets_mu);
            std::erase(detail::lane_sets, lane_set_);
        }
        // A give-back under way answers to a lane from the blocking pool,
        // which outlives the lanes: they run until it has ended, or that
        // answer would reach a context already gone.
        lane_set_->ending.store(true);
        while (lane_set_->trimming.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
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
    for (auto& lane : lanes_) {
        lane->shut_down();
    }
    io_.shut_down();
}

}  // namespace runtime
