#pragma once

// The VPN reader: once a minute it reads the hub's mesh node and the
// broker's node list at the same time, builds the picture with the
// inventory, publishes it, and writes the key warnings that fall due. A
// failed read keeps the last picture, marked stale; failures are logged
// once per change of state.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/vpn/broker/broker.hpp"
#include "fleet/vpn/feed.hpp"
#include "pg/pool.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::vpn::reader {

inline constexpr std::string_view kJob = "vpn_reader";

struct Reading {
    std::optional<broker::Broker> broker;  // shares its turn with the VPN operations
    pg::Pool pool;
    events::Bus bus;
    clock::SharedClock clock;
    feed::Feed feed;
};

struct Timing {
    std::chrono::steady_clock::duration period = std::chrono::seconds(60);
    // The broker read's answer is waited for this long; it runs on.
    std::chrono::steady_clock::duration broker_wait = std::chrono::seconds(10);
    std::chrono::steady_clock::duration status_limit = std::chrono::seconds(10);
};

// The reader's memory between reads: whether the last one failed.
struct State {
    bool failing = false;
};

// Starts the reader when the proxy address is set; nothing otherwise.
std::optional<runtime::Task<void>> spawn_reader(boost::asio::any_io_executor executor,
                                                std::optional<std::string> proxy, Reading reading,
                                                Timing timing = {});

// One read to its end: build, publish, write the warnings, log the change.
boost::asio::awaitable<void> read_and_publish(std::string proxy, Reading reading, Timing timing,
                                              State& state);

// Publishes a stale copy of a fresh picture; nothing otherwise.
void keep_stale(const feed::Feed& feed);

}  // namespace hub::fleet::vpn::reader
