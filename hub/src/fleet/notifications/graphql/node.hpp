#pragma once

// A stored channel as the API shows it: `NotificationChannel` (ChannelNode)
// with its settings as one member of the union `ChannelSettings`, its own
// template and its newest delivery. No field carries a secret; of a secret
// a member says at most whether one is stored.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/model.hpp"
#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace hub::fleet::notifications::graphql {

struct WebhookView {
    std::string origin;
    std::vector<std::string> header_names;
    channels::WebhookMethod method = channels::WebhookMethod::Post;
};

struct NtfyView {
    std::string server;
    std::int32_t priority = 0;
    bool token_stored = false;
};

struct EmailView {
    std::string host;
    std::int32_t port = 0;
    channels::SmtpSecurity security = channels::SmtpSecurity::Starttls;
    std::optional<std::string> username;
    std::string from;
    std::vector<std::string> to;
    bool password_stored = false;
};

struct AppriseView {
    std::string server;
    std::vector<std::string> tags;
    channels::AppriseMode mode = channels::AppriseMode::StatelessUrls;
};

struct SettingsView {
    std::variant<WebhookView, NtfyView, EmailView, AppriseView> value;
    // A fresh copy of the decoded settings, of the same kind.
    static SettingsView from(const channels::Settings& settings);
};

struct TemplateView {
    std::string title;
    std::string body;
};

struct ChannelNode {
    Channel channel;
    channels::Settings settings;
    // Unreadable when the stored settings do not decode for the kind.
    static std::expected<ChannelNode, Error> try_from(Channel channel);
};

enum class ChannelField {
    Id,
    Name,
    Kind,
    OnByDefault,
    Settings,
    Template,
    LastDelivery,
    CreatedAt,
    UpdatedAt
};
// The field of `NotificationChannel` by its exact name.
std::optional<ChannelField> from_name(std::string_view name);

// The API view of a stored channel, or nothing: a channel whose settings
// cannot be read is logged with a warning and left out of the list.
std::optional<ChannelNode> readable(Channel channel);

::graphql::Output channel_output(ChannelNode node);
::graphql::Output template_output(TemplateView view);

// `NotificationChannel`, the union and its four members, `NotificationTemplate`
// and `Delivery`, each once.
void register_channel(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::notifications::graphql
