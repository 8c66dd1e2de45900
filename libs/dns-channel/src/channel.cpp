/*
 * Runs a c-ares channel from a coroutine by repeating one round: ask c-ares which sockets it
 * watches, wait for the first to become ready or for a timer, then let c-ares process that event.
 * Query callbacks run inside that processing step and set the flag that ends the loop. The sockets
 * stay the property of c-ares; asio merely borrows them for a round. The library must be
 * initialised before a channel is made, and the channel must outlive the coroutine driving it.
 */
#include "dns_channel/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace dns_channel {

namespace {

namespace asio = boost::asio;

// A wait for a channel that names no time of its own.
constexpr Clock::duration idle_wait = std::chrono::seconds(1);

// The sockets c-ares asked to be watched, given back to it (never closed by
// asio) however the wait ends.
struct Watched {
    // Held by pointer because the waiting coroutines keep raw pointers to the descriptors, which
    // must not move when the vector grows.
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> descriptors;
    Watched() = default;
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched() {
        for (auto& d : descriptors) {
            // Without the release, the destructor of each descriptor would close a socket that
            // c-ares still uses.
            d->release();
        }
    }
};

// Which socket became ready for what; ARES_SOCKET_BAD for the timer.
struct Ready {
    ares_socket_t socket = ARES_SOCKET_BAD;
    bool write = false;
};

asio::awaitable<Ready> wait_socket(asio::posix::stream_descriptor* d, ares_socket_t s, bool write) {
    // Waits for readiness alone and transfers no data; c-ares does its own reading and writing.
    co_await d->async_wait(write ? asio::posix::stream_descriptor::wait_write
                                 : asio::posix::stream_descriptor::wait_read,
                           asio::use_awaitable);
    co_return Ready{s, write};
}

asio::awaitable<Ready> wait_timer(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Ready{};
}

// How long to wait before c-ares must look at its queries again.
Clock::duration next_wait(ares_channel channel, Clock::time_point deadline) {
    timeval tv{};
    if (deadline == Clock::time_point::max()) {
        // With no upper limit given, the result is null when no query has a time-out pending,
        // hence the fallback.
        const timeval* next = ares_timeout(channel, nullptr, &tv);
        return next ? std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec)
                    : idle_wait;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // Splits the remaining time as timeval wants it: 1,500,000 microseconds become 1 second and
    // 500,000 microseconds.
    timeval most{};
    most.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    most.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    // Gives the earlier of the deadline and the next query time-out. With a limit passed in, the
    // result is not null, so it is used unchecked.
    const timeval* next = ares_timeout(channel, &most, &tv);
    return std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
}

}  // namespace

void init_library() {
    // Callers arriving together wait until the one initialisation has finished.
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

Channel::~Channel() {
    if (channel_ != nullptr) {
        // Pending queries get their callbacks during this call, so whatever those callbacks write
        // to must outlive the channel object.
        ares_destroy(channel_);
    }
}

asio::awaitable<void> drive(ares_channel channel, const bool* done, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    while (!*done) {
        if (Clock::now() >= deadline) {
            co_return;
        }
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        // Asked afresh each round, because processing can open or close sockets.
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        const Clock::duration wait = next_wait(channel, deadline);

        // Declared before the operations, so it is destroyed after them and the descriptors
        // outlast the waits that point to them.
        Watched watched;
        using Op =
            decltype(asio::co_spawn(ex, std::declval<asio::awaitable<Ready>>(), asio::deferred));
        std::vector<Op> ops;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool read = ARES_GETSOCK_READABLE(bits, i);
            const bool write = ARES_GETSOCK_WRITABLE(bits, i);
            if (!read && !write) {
                continue;
            }
            // Read and write waits on one socket share a single descriptor, so asio registers the
            // socket once.
            watched.descriptors.push_back(
                std::make_unique<asio::posix::stream_descriptor>(ex, sockets[i]));
            auto* d = watched.descriptors.back().get();
            if (read) {
                ops.push_back(
                    asio::co_spawn(ex, wait_socket(d, sockets[i], false), asio::deferred));
            }
            if (write) {
                ops.push_back(asio::co_spawn(ex, wait_socket(d, sockets[i], true), asio::deferred));
            }
        }
        // The timer keeps the group from being empty when there are no sockets, and wakes the loop
        // for query time-outs and the deadline.
        ops.push_back(asio::co_spawn(ex, wait_timer(wait), asio::deferred));
        // The first wait to finish cancels the others, and the group completes once all have
        // ended, so no wait survives into the next round.
        auto [order, errors, results] =
            co_await asio::experimental::make_parallel_group(std::move(ops))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto cancel = co_await asio::this_coro::cancellation_state;
        // Cancellation ends the waits too, so it is checked before the outcome is taken for a
        // ready socket.
        if (cancel.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
        const std::size_t first = order.front();
        // A failed wait is treated like the timer: both socket arguments below are then
        // ARES_SOCKET_BAD and c-ares handles just its time-outs.
        const Ready ready = errors[first] ? Ready{} : results[first];
        ares_process_fd(channel, ready.write ? ARES_SOCKET_BAD : ready.socket,
                        ready.write ? ready.socket : ARES_SOCKET_BAD);
    }
}

}  // namespace dns_channel
