#pragma once

// Which listed devices a collector round works on.

#include "fleet/devices/model.hpp"

namespace hub::fleet::metrics::collector::plan {

// Metrics over SSH, operating system not known yet: to be detected.
inline bool awaiting_os(const devices::Device& d) {
    return d.remote.metrics_source == devices::MetricsSource::Ssh &&
           d.os == devices::OperatingSystem::Other;
}

// Metrics over SSH from a Linux or macOS device. Whether SSH is on is the
// link's to say.
inline bool is_collected(const devices::Device& d) {
    return d.remote.metrics_source == devices::MetricsSource::Ssh &&
           (d.os == devices::OperatingSystem::Linux || d.os == devices::OperatingSystem::Macos);
}

}  // namespace hub::fleet::metrics::collector::plan
