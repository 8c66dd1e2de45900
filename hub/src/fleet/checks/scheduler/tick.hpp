#pragma once

// The scheduler's state and its one pass: reap the finished attempts, work
// out the devices whose checks got new beats, read the due checks and start
// an attempt for each, at most 32 running at once. Only the scheduler task
// touches it; tests drive `tick` with their own instants and generator.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fleet/checks/scheduler/attempt.hpp"
#include "fleet/checks/scheduler/schedule.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::checks::scheduler {

namespace asio = boost::asio;
using hub::status::Status;

inline constexpr std::uint32_t kBatchLimit = 256;
inline constexpr std::int32_t kPermits = 32;

// The counting semaphore of running attempts: taken without waiting,
// given back when the attempt task's frame goes.
class Permits {
  public:
    explicit Permits(std::int32_t n) : free_(std::make_shared<std::atomic<std::int32_t>>(n)) {}

    class Permit {
      public:
        explicit Permit(std::shared_ptr<std::atomic<std::int32_t>> free) : free_(std::move(free)) {}
        Permit(Permit&& o) noexcept : free_(std::move(o.free_)) {}
        Permit(const Permit&) = delete;
        ~Permit() {
            if (free_) {
                free_->fetch_add(1);
            }
        }

      private:
        std::shared_ptr<std::atomic<std::int32_t>> free_;
    };

    std::optional<Permit> try_acquire() const;
    std::int32_t available() const { return free_->load(); }

  private:
    std::shared_ptr<std::atomic<std::int32_t>> free_;
};

// The body of an attempt task: attempt::run, or a stand-in of a test or a
// benchmark.
using AttemptBody = std::function<asio::awaitable<attempt::Finished>(
    std::shared_ptr<const attempt::Context>, Due, Instant)>;

class Scheduler {
  public:
    Scheduler(asio::any_io_executor ex, std::shared_ptr<const attempt::Context> context,
              std::uint32_t batch_limit = kBatchLimit, std::int32_t permits = kPermits,
              AttemptBody body = attempt::run);

    // One pass at `now`; never fails: every failure is logged.
    asio::awaitable<void> tick(Instant now, Rng& rng);

    std::size_t running() const { return running_.size(); }
    std::int32_t free_permits() const { return permits_.available(); }
    const std::unordered_map<DeviceId, Status>& statuses() const { return statuses_; }

  private:
    void start(Due due, Permits::Permit permit, Instant now);
    void finish(std::uint64_t task, runtime::JoinResult<attempt::Finished> result, Instant now);
    asio::awaitable<bool> read_statuses(std::vector<DeviceId> devices, Instant now);
    asio::awaitable<void> collect_beaten(Instant now);
    asio::awaitable<void> settle_devices(Instant now);
    asio::awaitable<void> settle(DeviceId device, Instant now);
    void make_pending(const DeviceId& device, Instant at);

    std::shared_ptr<const attempt::Context> context_;
    AttemptBody body_;
    Permits permits_;
    runtime::JoinSet<attempt::Finished> attempts_;
    std::unordered_map<std::uint64_t, CheckId> running_;
    Watchdog watchdog_;
    std::unordered_map<DeviceId, Status> statuses_;
    std::unordered_map<DeviceId, Instant> pending_;
    std::uint32_t batch_limit_;
    std::optional<Instant> started_at_;
    std::optional<Instant> beats_read_at_;
};

}  // namespace hub::fleet::checks::scheduler
