#pragma once

// The four run settings of a check as a client sends them, made into the
// widths the check keeps. Only what cannot be held is refused here; the
// ranges a check accepts are the store's to judge.

#include <cstdint>
#include <optional>
#include <vector>

#include "api_errors.hpp"

namespace hub::fleet::checks::graphql::settings {

using api_errors::FieldError;

struct Settings {
    std::optional<std::uint32_t> intervalSeconds;
    std::optional<std::uint8_t> retries;
    std::optional<std::uint32_t> retryIntervalSeconds;
    std::optional<std::uint32_t> degradedThresholdMs;
};

struct RawSettings {
    std::optional<std::int32_t> intervalSeconds;
    std::optional<std::int32_t> retries;
    std::optional<std::int32_t> retryIntervalSeconds;
    std::optional<std::int32_t> degradedThresholdMs;

    // Each setting sent is converted; one that cannot be held adds "This
    // number is out of range." at its name, in member order, and stays unset.
    Settings convert(std::vector<FieldError>& errors) const;
};

}  // namespace hub::fleet::checks::graphql::settings
