#pragma once

// Serving HTTP/1.1 on one connection: read a request head in time, hand the
// exchange to the router, bound its answer, write the response, keep the
// connection alive, and stop when the stream was taken over (WebSocket) or the
// hub is stopping. No HTTP/2: a connection speaks HTTP/1.1 or nothing.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "http/exchange.hpp"
#include "http/stream.hpp"

namespace hub::http {

// What answers an exchange: the hub's routes (an `http::Service`'s reply,
// or any callable of this shape; one giving a task is taken as well).
using Respond = std::function<Reply(Exchange&)>;

struct ConnectionLimits {
    std::chrono::steady_clock::duration header_read;  // a complete request head
    std::chrono::steady_clock::duration body;         // the whole body, from the head's arrival
    std::chrono::steady_clock::duration response;     // the router's answer
};

// The answer when the routes take longer than their limit.
Response late();

// The live connections of one server: asked to finish at stop, aborted when
// the drain limit passes, and counted so that the drain knows when it is done.
class Connections : public std::enable_shared_from_this<Connections> {
  public:
    struct Hooks {
        std::function<void()> finish;  // finish the current request, then close
        std::function<void()> abort;   // close now
    };

    class Ticket {
      public:
        Ticket(Ticket&&) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

      private:
        friend class Connections;
        Ticket(std::shared_ptr<Connections> owner, std::size_t id)
            : owner_(std::move(owner)), id_(id) {}
        std::shared_ptr<Connections> owner_;
        std::size_t id_;
    };

    static std::shared_ptr<Connections> make();

    // Registers a connection until its ticket is dropped. When stopping has
    // begun already, `finish` runs at once.
    Ticket enter(Hooks hooks);

    bool stopping() const;
    std::size_t live() const;

    // Sets the stop flag and asks every connection to finish.
    void stop();
    // Closes every connection still registered.
    void abort();

    // Waits until no connection is left, at most `limit`; true when none is.
    asio::awaitable<bool> drained(std::chrono::steady_clock::duration limit);

  private:
    Connections() = default;
    void leave(std::size_t id);

    mutable std::mutex mutex_;
    // Set under the mutex; read without it, since every request of every
    // lane asks.
    std::atomic<bool> stopping_{false};
    std::size_t next_ = 0;
    std::unordered_map<std::size_t, Hooks> live_;
    std::vector<std::function<void()>> on_empty_;
};

// Serves `stream` until the client closes, a limit passes, the stream is
// taken, or the connections are stopped. Runs on the stream's (strand)
// executor; returns without throwing.
asio::awaitable<void> serve(AnyStream stream, Peer peer, std::shared_ptr<const Respond> router,
                            ConnectionLimits limits, std::shared_ptr<Connections> connections);

}  // namespace hub::http
