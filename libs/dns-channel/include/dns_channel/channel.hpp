#pragma once

// A c-ares channel driven on the caller's executor: the channel's sockets
// are watched with asio and handed back to c-ares when they are ready, so a
// query holds no thread while its server is silent.

#include <ares.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace dns_channel {

using Clock = std::chrono::steady_clock;

// Once per process, before the first channel is made.
void init_library();

// The channel of one query, destroyed (its query ended with
// ARES_EDESTRUCTION) when the holder goes.
class Channel {
  public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    ares_channel get() const { return channel_; }
    ares_channel* place() { return &channel_; }

  private:
    ares_channel channel_ = nullptr;
};

// Runs `channel` until `*done` is true (the query's callback sets it), until
// `deadline` (Clock::time_point::max() for none: c-ares's own time-outs end
// the query) or until the awaiting coroutine is cancelled.
boost::asio::awaitable<void> drive(ares_channel channel, const bool* done,
                                   Clock::time_point deadline);

}  // namespace dns_channel
