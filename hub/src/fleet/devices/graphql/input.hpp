#pragma once

// The device mutations' inputs as the engine hands them over, and the joining
// of a rule's outcome with the problems a mutation found before it, so that
// every problem of one call reaches the operator in one error.

#include <boost/json/value.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "api_errors.hpp"
#include "fleet/devices/rules.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::devices::graphql::input {

using api_errors::FieldError;

// The checked value, or "Some input is not valid." listing the earlier
// problems first, then the rule's.
template <class T>
api_errors::Result<T> checked(rules::Checked<T> outcome, std::vector<FieldError> earlier) {
    if (outcome && earlier.empty()) {
        return std::move(*outcome);
    }
    if (!outcome) {
        for (FieldError& e : outcome.error()) {
            earlier.push_back(std::move(e));
        }
    }
    return std::unexpected(api_errors::invalid(earlier));
}

template <class T>
api_errors::Result<T> checked(rules::Checked<T> outcome, std::optional<FieldError> earlier) {
    std::vector<FieldError> list;
    if (earlier) {
        list.push_back(std::move(*earlier));
    }
    return checked(std::move(outcome), std::move(list));
}

// `SshSettingsInput`, `RdpSettingsInput`, `VncSettingsInput`,
// `TransferPolicyInput`, `CreateDeviceInput` and `UpdateDeviceInput`.
void register_types(::graphql::SchemaBuilder& builder);

// A `CreateDeviceInput` as the engine coerced it: defaults of left-out
// fields filled, explicit nulls kept.
struct CreateDeviceInput {
    boost::json::object value;

    // Only an explicit false declines the default check.
    bool add_default_check() const;
    // The unchecked form and the site id problem, if any. Nulls take the
    // defaults a left-out field gets.
    std::pair<rules::NewDeviceInput, std::optional<FieldError>> into_form() &&;
};

// The same for `UpdateDeviceInput`: a left-out or null field is unchanged.
struct UpdateDeviceInput {
    boost::json::object value;

    std::pair<rules::DeviceChangeInput, std::optional<FieldError>> into_form() &&;
};

}  // namespace hub::fleet::devices::graphql::input
