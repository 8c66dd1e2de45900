#pragma once

// The default check settings as a client sends them, held to the bounds the
// stored checks keep, and rendered for the audit trail.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "api_errors.hpp"
#include "fleet/checks/config/check_defaults.hpp"
#include "graphql/schema.hpp"
#include "json/value.hpp"

namespace hub::fleet::checks::graphql::defaults {

using api_errors::FieldError;

struct DefaultsInput {
    std::int32_t intervalSeconds = 0;
    std::int32_t retries = 0;
    std::int32_t retryIntervalSeconds = 0;
    std::int32_t degradedThresholdMs = 0;

    // The record, or one field error for every value outside its bounds, in
    // member order.
    std::expected<model::CheckDefaults, std::vector<FieldError>> parse() const;

    // `CheckDefaultsInput`: four required Int members, read by the engine
    // itself (no secrets in it, so its failures reach the client as they
    // are).
    static ::graphql::Type type();
    // The members of the argument as the engine coerced it.
    static std::optional<DefaultsInput> from_argument(const boost::json::value& argument);
};

// {"intervalSeconds":..,"retries":..,"retryIntervalSeconds":..,"degradedThresholdMs":..}
json::Value change(const model::CheckDefaults& defaults);

}  // namespace hub::fleet::checks::graphql::defaults
