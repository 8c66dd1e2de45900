#pragma once

// The collector's rounds: list the devices, detect the operating systems
// still unknown, collect every Linux and macOS device whose metrics come
// over SSH, at most 8 at a time per phase, keep what the next round needs,
// and write one event when a device stops being collectable and one when it
// is collectable again.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fleet/devices/model.hpp"
#include "fleet/metrics/collector/collection.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::metrics::collector {

// Devices worked on at once in each phase.
inline constexpr std::size_t kWidth = 8;

inline constexpr std::string_view kFailingMessage =
    "Metrics cannot be collected from the device; the hub tries again every 30 seconds";
inline constexpr std::string_view kRecoveredMessage = "Metrics are collected from the device again";

// What a round does to one device and to the list; tests put their own.
struct Steps {
    std::function<asio::awaitable<devices::Result<std::vector<devices::Device>>>(pg::Pool)> list;
    std::function<asio::awaitable<void>(std::shared_ptr<const Context>, devices::Device)> detect;
    std::function<asio::awaitable<Finished>(std::shared_ptr<const Context>, devices::Device,
                                            std::optional<Kept>)>
        collect;

    static Steps real();
};

class Collector {
  public:
    explicit Collector(std::shared_ptr<const Context> context, Steps steps = Steps::real());

    asio::awaitable<void> round();

    // Forgets what is kept of and the failing mark of every device not
    // listed.
    void keep_only(const std::vector<devices::Device>& devices);

    const std::unordered_map<DeviceId, Kept>& kept() const { return kept_; }
    const std::unordered_set<DeviceId>& failing() const { return failing_; }

  private:
    asio::awaitable<void> detect(const std::vector<devices::Device>& listed);
    asio::awaitable<void> finish(runtime::JoinResult<Finished> done);
    // Writes the failure or the recovery event; whether it was written.
    asio::awaitable<bool> report(const Finished& finished, bool failure);

    std::shared_ptr<const Context> context_;
    Steps steps_;
    std::unordered_map<DeviceId, Kept> kept_;
    std::unordered_set<DeviceId> failing_;
};

namespace round {

// The process-log lines of the loop.
void failed(DeviceId device, bool already_failing, const Failure& failure);
void stopped(runtime::JoinError error);
void unlisted(const devices::Error& error);

}  // namespace round

}  // namespace hub::fleet::metrics::collector
