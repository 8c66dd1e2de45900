#pragma once

// The one stored set of default settings new checks start from.

#include <cstdint>

namespace hub::fleet::checks::model {

struct CheckDefaults {
    std::uint32_t intervalSeconds = 0;
    std::uint8_t retries = 0;
    std::uint32_t retryIntervalSeconds = 0;
    std::uint32_t degradedThresholdMs = 0;

    friend bool operator==(const CheckDefaults&, const CheckDefaults&) = default;
};

}  // namespace hub::fleet::checks::model
