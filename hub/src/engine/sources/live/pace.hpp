#pragma once

// Per account lanes of live work: two reads and one change in flight at
// most, and changes spaced a second apart.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "clock.hpp"
#include "ids.hpp"
#include "runtime/semaphore.hpp"

namespace hub::engine::sources::live::pace {

inline constexpr std::size_t reads_at_once = 2;
// The longest wait for a lane, on the monotonic clock.
inline constexpr std::chrono::seconds lane_wait{30};
// The least time between one change turn's end and the next one's start.
inline constexpr std::chrono::seconds change_spacing{1};

// Waits the given time (a steady timer in the hub; tests move their clock).
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

// How long the lanes wait; the hub runs with the defaults.
struct Waits {
    std::chrono::steady_clock::duration lane = lane_wait;
    // The wait for a change's spacing; empty is a steady timer.
    Sleep sleep;
};

struct Lanes {
    runtime::Semaphore reads{reads_at_once};
    runtime::Semaphore changes{1};
    std::optional<clock::Instant> last_change;
};

class Pace;

// The held change permit; when it ends, on every path, the account's last
// change becomes the clock's now.
class ChangeTurn {
  public:
    ChangeTurn(ChangeTurn&&) noexcept = default;
    ChangeTurn& operator=(ChangeTurn&&) = delete;
    ~ChangeTurn();

  private:
    friend class Pace;
    struct Shared;
    ChangeTurn(runtime::Permit permit, std::shared_ptr<Shared> pace, std::shared_ptr<Lanes> lanes,
               clock::SharedClock clock)
        : permit_(std::move(permit)),
          pace_(std::move(pace)),
          lanes_(std::move(lanes)),
          clock_(std::move(clock)) {}
    runtime::Permit permit_;
    std::shared_ptr<Shared> pace_;
    std::shared_ptr<Lanes> lanes_;
    clock::SharedClock clock_;
};

class Pace {
  public:
    explicit Pace(Waits waits = {});

    // Runs `step` on the account's lanes under the lock, making them first.
    void with(const ids::SourceAccountId& account, const std::function<void(Lanes&)>& step);

    // A read permit within 30 seconds, or nothing (Busy).
    boost::asio::awaitable<std::optional<runtime::Permit>> read(ids::SourceAccountId account);
    // The change turn within 30 seconds and a second after the last turn
    // ended, or nothing (Busy).
    boost::asio::awaitable<std::optional<ChangeTurn>> change(ids::SourceAccountId account,
                                                             clock::SharedClock clock);

  private:
    std::shared_ptr<Lanes> lanes(const ids::SourceAccountId& account);
    // The account's lanes, made on first use; the caller holds the lock.
    std::shared_ptr<Lanes>& made(const ids::SourceAccountId& account);
    std::shared_ptr<ChangeTurn::Shared> shared_;
    Waits waits_;
};

}  // namespace hub::engine::sources::live::pace
