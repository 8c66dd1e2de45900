/*
 * Keeps the time as an atomic tick count that moves only through `set` and `advance`, so a test
 * can change it while other threads read it.
 */
#pragma once

// A clock that tests move by hand instead of waiting.

#include <atomic>
#include <chrono>
#include <memory>

#include "clock.hpp"

namespace hub::test {

class ManualClock final : public clock::Clock {
  public:
    explicit ManualClock(clock::Instant start = clock::Instant{std::chrono::seconds{1'700'000'000}})
        : now_(start.time_since_epoch().count()) {}

    clock::Instant now() const override {
        return clock::Instant{clock::Instant::duration{now_.load()}};
    }
    void set(clock::Instant at) { now_.store(at.time_since_epoch().count()); }
    // The addition is atomic, so concurrent steps all count; a negative step moves the clock back.
    void advance(clock::Instant::duration by) { now_.fetch_add(by.count()); }

  private:
    std::atomic<clock::Instant::rep> now_;
};

inline std::shared_ptr<ManualClock> manual_clock() {
    return std::make_shared<ManualClock>();
}

}  // namespace hub::test
