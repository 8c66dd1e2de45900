#pragma once

// The one way the hub's own code reads the current time, so that tests can
// drive time instead of waiting for it.

#include <chrono>
#include <memory>

namespace hub::clock {

using Instant = std::chrono::system_clock::time_point;  // UTC

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

// Reads the system's real-time clock on every call.
class SystemClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::system_clock::now(); }
};

using SharedClock = std::shared_ptr<const Clock>;

inline SharedClock system_clock() {
    return std::make_shared<const SystemClock>();
}

}  // namespace hub::clock
