#pragma once

// The GraphQL inputs of a notification channel and their parse. The parse
// judges shape only (the kind of each value, required fields, the one-of
// rule of the settings); every content rule is the channel validation's.
// Secrets are held as Secrets from the moment they are parsed, and any
// failure inside a channel input ends in one shape error that names no
// value: the client never sees what it sent.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/credentials/secret.hpp"
#include "fleet/notifications/channels/settings.hpp"
#include "graphql/schema.hpp"

namespace hub::fleet::notifications::graphql::input {

using credentials::secret::Secret;
using Failure = ::graphql::InputFailure;
// What a parse is handed: nothing when the field is absent. Strings taken
// as secrets are wiped in it.
using Raw = boost::json::value*;

inline constexpr std::string_view shape_reason =
    "the channel input is not in the shape the API describes";
inline constexpr std::string_view shape_field_message =
    "Check the shape of the channel input against the API reference.";

// "Failed to parse \"T\": the channel input is not in the shape the API
// describes", code VALIDATION and one field error at `input`.
Failure shape_error(std::string_view type_name);

struct SecretText {
    Secret value;
    static constexpr std::string_view type_name = "String";
    // A string gives its text (the engine's copy is wiped); anything else,
    // absence and null included, the shape error for "String".
    static std::expected<SecretText, Failure> parse(Raw raw);
};

// T whose every failure becomes the shape error for T's name.
template <class T>
struct Opaque {
    T value;
    static std::expected<Opaque, Failure> parse(Raw raw) {
        auto parsed = T::parse(raw);
        if (!parsed) {
            return std::unexpected(shape_error(T::type_name));
        }
        return Opaque{std::move(*parsed)};
    }
};

struct HeaderShape {
    std::string name;
    SecretText value;
    static constexpr std::string_view type_name = "HttpHeaderInput";
    static std::expected<HeaderShape, Failure> parse(Raw raw);
};
using Header = Opaque<HeaderShape>;

// A field with a declared default takes it when left out; sent as null it
// has no value (nothing here), which the channel form fills the same way.
struct WebhookShape {
    std::optional<SecretText> url;
    std::optional<channels::WebhookMethod> method;
    std::optional<std::vector<Header>> headers;
    static constexpr std::string_view type_name = "WebhookSettingsInput";
    static std::expected<WebhookShape, Failure> parse(Raw raw);
};

struct NtfyShape {
    std::optional<std::string> server;
    std::optional<SecretText> topic;
    std::optional<SecretText> token;
    std::optional<std::int32_t> priority;
    static constexpr std::string_view type_name = "NtfySettingsInput";
    static std::expected<NtfyShape, Failure> parse(Raw raw);
};

struct EmailShape {
    std::string host;
    std::optional<std::int32_t> port;
    std::optional<channels::SmtpSecurity> security;
    std::optional<std::string> username;
    std::optional<SecretText> password;
    std::string from;
    std::vector<std::string> to;
    static constexpr std::string_view type_name = "EmailSettingsInput";
    static std::expected<EmailShape, Failure> parse(Raw raw);
};

struct AppriseShape {
    std::string server;
    std::optional<channels::AppriseMode> mode;
    std::optional<std::vector<SecretText>> urls;
    std::optional<SecretText> key;
    std::optional<std::vector<std::string>> tags;
    static constexpr std::string_view type_name = "AppriseSettingsInput";
    static std::expected<AppriseShape, Failure> parse(Raw raw);
};

struct TemplateShape {
    std::string title;
    std::string body;
    static constexpr std::string_view type_name = "NotificationTemplateInput";
    static std::expected<TemplateShape, Failure> parse(Raw raw);
};

// Exactly one member, tried in the order webhook, ntfy, email, apprise.
struct SettingsShape {
    std::variant<WebhookShape, NtfyShape, EmailShape, AppriseShape> value;
    static constexpr std::string_view type_name = "ChannelSettingsInput";
    static std::expected<SettingsShape, Failure> parse(Raw raw);
};

struct ChannelShape {
    std::string name;
    std::optional<bool> onByDefault;
    SettingsShape settings;
    std::optional<TemplateShape> templ;
    static constexpr std::string_view type_name = "NotificationChannelInput";
    static std::expected<ChannelShape, Failure> parse(Raw raw);
};

// The eight input types with the enums they name. The channel mutations
// find their parsed argument with `ctx.input<Opaque<ChannelShape>>("input")`.
void register_types(::graphql::SchemaBuilder& builder);

}  // namespace hub::fleet::notifications::graphql::input
