#pragma once

// How many pictures may wait for the client's `sync` answer, how close
// together they may go, and their strictly increasing timestamps.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string_view>

namespace gateway::frames {

using Duration = std::chrono::steady_clock::duration;

struct BadStamp {};

class Pacing {
  public:
    Pacing(std::size_t limit, Duration interval)
        : limit_(limit == 0 ? 1 : limit), interval_(interval) {}

    // The timestamp for a picture sent at `now` (time since the picture's
    // start), or none when it may not go yet.
    std::optional<std::uint64_t> send(Duration now);
    std::expected<std::uint64_t, BadStamp> answered(std::string_view text);

    // The earliest time the next picture may go, by the interval alone; none
    // before the first picture.
    std::optional<Duration> next_allowed() const;
    bool full() const { return in_flight_.size() >= limit_; }
    std::size_t in_flight() const { return in_flight_.size(); }

  private:
    std::deque<std::uint64_t> in_flight_;
    std::size_t limit_;
    Duration interval_;
    std::optional<Duration> last_sent_;
    std::uint64_t last_stamp_ = 0;
};

}  // namespace gateway::frames
