#pragma once

// The two-stage stop of a serving hub. The first SIGINT or SIGTERM logs "hub
// stopping" and starts an orderly stop: sessions about to start are ended,
// open tunnels get a short time, then the listeners close and open
// connections drain for a bounded time. A second signal at any point logs
// "second stop signal; exiting now" and ends the process at once with exit
// status 1.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "fleet/sessions/live.hpp"
#include "pg/pool.hpp"

namespace hub::serve::shutdown {

namespace asio = boost::asio;

// How long open connections get to finish once the listeners have closed.
inline constexpr std::chrono::seconds drain_limit{10};

// What the stop needs.
struct Shutdown {
    std::function<std::chrono::system_clock::time_point()> now;
    pg::Pool pool;
    fleet::sessions::live::Live live;
    std::chrono::steady_clock::duration drain = drain_limit;
};

// Watchers of SIGINT and SIGTERM, each when it could be set up (a failure
// is logged and that watcher left out). From the moment they exist the two
// signals no longer end the process by themselves.
struct StopSignals {
    std::shared_ptr<asio::signal_set> set;
    bool any = false;
};
StopSignals watch_stop_signals(const asio::any_io_executor& ex);

// Waits until one of the watched signals arrives; with no watcher, never.
asio::awaitable<void> stop_signal(StopSignals watchers);

// Waits for the first signal on `watchers`, starts the wait for a second
// signal on the same watchers, which ends the process, and logs "hub
// stopping".
asio::awaitable<void> first_stop_signal(StopSignals watchers);

// The stop that serving waits on: the first signal, then the sessions'
// part of the stop. When it returns the listeners close and the drain
// begins. The watchers are set up before the hub reports that it started,
// so a stop asked for right after that is an orderly one.
asio::awaitable<void> stop_sequence(Shutdown shutdown, StopSignals watchers);

}  // namespace hub::serve::shutdown
