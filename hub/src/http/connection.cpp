/*
 * Keeps the register of a server's live connections, through which they are told to finish or
 * close and the drain learns that none is left. A connection is registered for as long as its
 * ticket lives, and dropping the last ticket wakes whoever waits in the drain. One mutex guards
 * the register, and hooks and wakers run after it is released, since one that drops a ticket locks
 * it again.
 */
#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "http/connection_impl.hpp"

namespace hub::http {

namespace bhttp = beast::http;
using detail::tuple_awaitable;

Response late() {
    Response r{bhttp::status::service_unavailable, 11};
    // An explicit zero length lets the client see where the answer ends without waiting for the
    // close.
    r.content_length(0);
    return r;
}

// ---- Connections ----

std::shared_ptr<Connections> Connections::make() {
    return std::shared_ptr<Connections>(new Connections());
}

// The move leaves the other ticket's owner null, so its destructor does nothing and the id is left
// once.
Connections::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_) {}

Connections::Ticket::~Ticket() {
    if (owner_) {
        owner_->leave(id_);
    }
}

Connections::Ticket Connections::enter(Hooks hooks) {
    bool stopping_now = false;
    std::size_t id = 0;
    std::function<void()> finish = hooks.finish;
    {
        std::lock_guard lock(mutex_);
        id = next_++;
        live_.emplace(id, std::move(hooks));
        // Read under the lock that added the entry: either stop() finds the entry, or the flag is
        // seen here, so no connection misses its call to finish.
        stopping_now = stopping_.load(std::memory_order_relaxed);
    }
    if (stopping_now && finish) {
        finish();
    }
    return Ticket(shared_from_this(), id);
}

void Connections::leave(std::size_t id) {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        live_.erase(id);
        if (live_.empty()) {
            wake.swap(on_empty_);
        }
    }
    for (auto& w : wake) {
        w();
    }
}

bool Connections::stopping() const {
    return stopping_.load(std::memory_order_acquire);
}

std::size_t Connections::live() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

void Connections::stop() {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_release);
        for (auto& [id, hooks] : live_) {
            // Copied, so a hook may still run after its connection has left; it must bear that, as
            // serve's do by holding weak pointers.
            calls.push_back(hooks.finish);
        }
    }
    for (auto& c : calls) {
        if (c) {
            c();
        }
    }
}

void Connections::abort() {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, hooks] : live_) {
            calls.push_back(hooks.abort);
        }
    }
    for (auto& c : calls) {
        if (c) {
            c();
        }
    }
}

asio::awaitable<bool> Connections::drained(std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    {
        std::lock_guard lock(mutex_);
        if (live_.empty()) {
            co_return true;
        }
        // Added under the lock that found connections live, so the last leave cannot slip between.
        // The cancel is posted because leave may run on another thread, and the timer is shared
        // because this waker can outlast the limit.
        on_empty_.push_back([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    }
    co_await timer->async_wait(tuple_awaitable);
    std::lock_guard lock(mutex_);
    // Counted afresh, whether the timer ran out or was cancelled: a connection may have entered
    // since.
    co_return live_.empty();
}

template asio::awaitable<void> detail::serve<AnyStream>(AnyStream, Peer,
                                                        std::shared_ptr<const Respond>,
                                                        ConnectionLimits,
                                                        std::shared_ptr<Connections>);

asio::awaitable<void> serve(AnyStream stream, Peer peer, std::shared_ptr<const Respond> router,
                            ConnectionLimits limits, std::shared_ptr<Connections> connections) {
    return detail::serve<AnyStream>(std::move(stream), peer, std::move(router), limits,
                                    std::move(connections));
}

}  // namespace hub::http
