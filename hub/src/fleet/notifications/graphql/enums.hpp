#pragma once

// The notification API's six enums, each the upper-case face of a closed
// list of stored words, value for value: ChannelKind, SmtpSecurity,
// WebhookMethod, AppriseMode, NotificationKind and DeliveryReason.

#include <boost/json/value.hpp>
#include <expected>
#include <string_view>

#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/model.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::notifications::graphql::enums {

using Failure = ::graphql::InputFailure;

// The API name of a value: the stored word in upper case.
std::string_view api_name(ChannelKind v);
std::string_view api_name(channels::SmtpSecurity v);
std::string_view api_name(channels::WebhookMethod v);
std::string_view api_name(channels::AppriseMode v);
std::string_view api_name(NotificationKind v);
std::string_view api_name(DeliveryReason v);

// The input enums: an enum value or a string holding a value's name
// exactly; "Expected input type ..." for another kind of value and the
// engine's "does not contain value" failure for another name.
std::expected<channels::SmtpSecurity, Failure> parse_security(const boost::json::value& v);
std::expected<channels::WebhookMethod, Failure> parse_method(const boost::json::value& v);
std::expected<channels::AppriseMode, Failure> parse_mode(const boost::json::value& v);

// All six, each once.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::notifications::graphql::enums
