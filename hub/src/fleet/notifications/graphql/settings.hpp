#pragma once

// The installation's notification settings through the API: the query
// `notificationSettings`, the mutation `setNotificationSettings` with its
// input, and the object `NotificationSettings`. A change replaces the one
// row whole: the expiry thresholds and the default title and body.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/notifications/model.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::notifications::graphql::settings {

using Resolved = std::expected<::graphql::Output, ::graphql::Error>;

inline constexpr std::size_t kMostDays = 5;
inline constexpr std::int32_t kFirstDay = 1;
inline constexpr std::int32_t kLastDay = 365;

// The days as the hub keeps them (distinct, largest first), or the one
// sentence that refuses them: "Use whole days from 1 to 365." for the
// first day out of range, else "Give 1 to 5 different days.".
std::expected<std::vector<std::uint16_t>, std::string_view> thresholds(
    const std::vector<std::int32_t>& days);

// `NotificationSettingsInput` as the caller wrote it.
struct SettingsInput {
    std::vector<std::int32_t> certificate_days;
    std::string title;
    std::string body;

    // The settings to store, or every problem: `certificateDays` first,
    // then `template.title` and `template.body`.
    std::expected<InstallationSettings, std::vector<api_errors::FieldError>> parse() const;
};

::graphql::Output settings_output(InstallationSettings settings);

// `NotificationSettings`, once.
void register_types(::graphql::SchemaBuilder& builder);
// `NotificationSettingsInput` with the template input it holds.
void register_input(::graphql::SchemaBuilder& builder);

boost::asio::awaitable<Resolved> query(const ::graphql::ResolveContext& ctx);
boost::asio::awaitable<Resolved> set(const ::graphql::ResolveContext& ctx);

}  // namespace hub::fleet::notifications::graphql::settings
