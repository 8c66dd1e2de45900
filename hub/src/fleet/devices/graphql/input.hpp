#pragma once

// The device mutations' inputs as the engine hands them over, and the joining
// of a rule's outcome with the problems a mutation found before it, so that
// every problem of one call reaches the operator in one error.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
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

// `RdpSettingsInput` as read from its input object value: a field sent as
// null holds no value, a left-out one the published default the engine
// filled in. The device paths and the connection test read it alike.
struct RdpSettingsInput {
    bool enabled = false;
    std::optional<std::int32_t> port;
    std::string username;
    std::optional<std::string> domain;
    std::optional<RdpSecurity> security;
    std::optional<bool> ignore_certificate;
    std::optional<ResizeMethod> resize_method;
    std::optional<bool> audio_out;
    std::optional<bool> microphone;
    std::optional<bool> shared_drive;

    static RdpSettingsInput read(const boost::json::object& value);
    // The switches without a value take their defaults; the rest is the
    // inventory's RDP rule.
    rules::RdpSettingsInput filled() &&;
    rules::Checked<RdpSettings> validated() &&;
};

// `VncSettingsInput` as read; nothing to fill.
struct VncSettingsInput {
    bool enabled = false;
    std::optional<std::int32_t> port;
    std::optional<std::string> username;

    static VncSettingsInput read(const boost::json::object& value);
    rules::VncSettingsInput filled() &&;
    rules::Checked<VncSettings> validated() &&;
};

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
