#pragma once

// Finds out over SSH which operating system a device runs whose metrics
// come over SSH but whose recorded one is still `other`, and records Linux
// or macOS while it still is: an operator's choice always wins.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>

#include "fleet/devices/model.hpp"
#include "fleet/metrics/collector/collection.hpp"
#include "fleet/ssh/link.hpp"

namespace hub::fleet::metrics::collector::detection {

// "uname -s".
inline constexpr std::chrono::seconds kAskLimit{5};

// "Linux" or "Darwin" once trimmed, from a run that exited 0 uncut.
std::optional<devices::OperatingSystem> recognise(const ssh::link::CommandOutput& output);

asio::awaitable<std::expected<std::optional<devices::OperatingSystem>, ssh::link::Error>> ask(
    std::shared_ptr<const Context> context, devices::Device device);

// Asks within 20 seconds and stores what it learnt; every outcome is one
// process-log line.
asio::awaitable<void> detect(std::shared_ptr<const Context> context, devices::Device device);

}  // namespace hub::fleet::metrics::collector::detection
