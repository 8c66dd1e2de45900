#pragma once

// One device's collection in one round: open its SSH link, run the commands
// of its operating system and the planned GPU commands, make the samples
// from this reading and the previous one, store GPUs, drives and samples,
// publish them on the metrics feed and record the Linux distribution.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/readings/readings.hpp"
#include "clock.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/metrics/collector/gpus.hpp"
#include "fleet/metrics/feed.hpp"
#include "fleet/metrics/model.hpp"
#include "fleet/ssh/link.hpp"
#include "fleet/targets/targets.hpp"
#include "pg/pool.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::metrics::collector {

namespace asio = boost::asio;

using agent_core::readings::Reading;

// Reading one device (link, commands and GPU asks together).
inline constexpr std::chrono::seconds kReadLimit{20};
// The GPU asks end this long after the read starts, inside kReadLimit.
inline constexpr std::chrono::seconds kGpuBudget{18};

// The means of opening device links.
struct Collecting {
    std::shared_ptr<const credentials::vault::Vault> vault;
    targets::AddressPolicy policy;
};

// What the round and its tasks share, read-only.
struct Context {
    Collecting collecting;
    std::chrono::milliseconds gpu_budget = kGpuBudget;
    pg::Pool pool;
    feed::Feed feed;
    events::Bus bus;
    clock::SharedClock clock;
};

// What a successful collection leaves for the device's next one.
struct Kept {
    Reading reading;
    Instant at{};
    std::optional<gpus::Discovered> discovery;
};

struct Failure {
    enum class Kind { Link, TimedOut, Store, DeviceDeleted };
    Kind kind = Kind::Store;
    std::optional<ssh::link::Error> link;  // Link

    static Failure of_link(ssh::link::Error e) { return {Kind::Link, std::move(e)}; }
    static Failure of(Kind k) { return {k, std::nullopt}; }
};

// The link error's own text, "the device's collection did not finish
// within 20 seconds", "the collected metrics cannot be stored or read back"
// or "the device was deleted".
std::string display(const Failure& failure);

struct Finished {
    DeviceId device;
    std::string name;
    std::expected<Kept, Failure> outcome;
};

// What `read` gives.
struct ReadResult {
    Reading reading;
    std::optional<std::string> distribution;
    gpus::GpuRound gpus;
};

// Runs `work` for at most kReadLimit on the monotonic clock.
template <class T>
asio::awaitable<std::expected<T, runtime::Elapsed>> within_deadline(asio::awaitable<T> work) {
    co_return co_await runtime::timeout(kReadLimit, std::move(work));
}

asio::awaitable<std::expected<ReadResult, ssh::link::Error>> read(
    std::shared_ptr<const Context> context, devices::Device device,
    std::optional<gpus::Discovered> previous, Instant at);

asio::awaitable<std::expected<Kept, Failure>> collect_at(std::shared_ptr<const Context> context,
                                                         devices::Device device,
                                                         std::optional<Kept> kept, Instant at);

// Reads the clock once for the collection instant.
asio::awaitable<Finished> collect(std::shared_ptr<const Context> context, devices::Device device,
                                  std::optional<Kept> kept);

}  // namespace hub::fleet::metrics::collector
