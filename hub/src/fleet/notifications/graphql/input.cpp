/*
 * Parses a notification channel input from JSON into typed shapes and declares the matching input
 * types. The object parses read their fields through a Members and return either the filled shape
 * or its failure; SettingsShape picks one of four kinds, and ChannelShape joins everything. At the
 * root, the hook set in register_types runs the parse inside Opaque, which swaps a detailed
 * failure for the fixed shape error. Parsing changes the JSON it reads, because secret strings are
 * wiped as they are taken, so a value can be parsed once.
 */
#include "fleet/notifications/graphql/input.hpp"

#include <fmt/format.h>
#include <string.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <typeindex>

#include "fleet/checks/graphql/input.hpp"
#include "fleet/notifications/channels/rules.hpp"
#include "fleet/notifications/graphql/enums.hpp"
#include "graphql/coercion.hpp"
#include "input_shape.hpp"

namespace hub::fleet::notifications::graphql::input {

namespace bj = boost::json;
namespace gql = ::graphql;

namespace {

using input_shape::expected_type;
using input_shape::Members;
using input_shape::parse_failure;
using input_shape::read_bool;
using input_shape::read_int;
using input_shape::read_list;
using input_shape::read_string;
using input_shape::shape_of;
using input_shape::suffixed;

// Adapts the pointer form of the parse to the reader signature that Members and read_list take.
// The pointer is never null here, though the value may still be a JSON null, which is refused.
std::expected<SecretText, Failure> read_secret(bj::value& v) {
    return SecretText::parse(&v);
}

// The default here is what the schema declares. The parse functions carry their own copy of it, so
// a change has to be made in both places.
gql::InputValue member(std::string name, gql::TypeRef type,
                       std::optional<bj::value> default_value = std::nullopt) {
    return gql::InputValue{std::move(name), std::move(type), std::move(default_value), {}};
}

// Takes the type name from the shape itself, so the declared type and the parse failures use the
// same name.
template <class Shape>
gql::Type input_object(std::vector<gql::InputValue> members) {
    gql::Type t;
    t.kind = gql::TypeKind::InputObject;
    t.name = std::string(Shape::type_name);
    t.input_fields = std::move(members);
    t.origin = std::type_index(typeid(Shape));
    return t;
}

}  // namespace

Failure shape_error(std::string_view type_name) {
    Failure out = parse_failure(type_name, shape_reason);
    bj::object field;
    // The field is the fixed word input, not the path of the member that failed, so the answer
    // does not depend on what was sent.
    field["field"] = "input";
    field["message"] = shape_field_message;
    out.extensions["code"] = "VALIDATION";
    out.extensions["fields"] = bj::array{std::move(field)};
    return out;
}

std::expected<SecretText, Failure> SecretText::parse(Raw raw) {
    if (raw == nullptr || !raw->is_string()) {
        return std::unexpected(shape_error(type_name));
    }
    // A reference on purpose, since the wipe has to reach the parsed JSON itself. It covers the
    // capacity and not just the size, so bytes beyond the current text go too, and explicit_bzero
    // is used because a plain memset before a clear may be optimized away.
    auto& text = raw->get_string();
    // The Secret must be built before the wipe, while the text is still there.
    SecretText out{Secret(std::string_view(text))};
    // The engine's copy goes at once: the Secret is the only one left.
    explicit_bzero(text.data(), text.capacity());
    // Without this the JSON string would keep its old length, filled with zero bytes.
    text.clear();
    return out;
}

std::expected<HeaderShape, Failure> HeaderShape::parse(Raw raw) {
    Members m(raw, type_name);
    HeaderShape out;
    m.required("name", "String!", out.name, read_string);
    // The value is read as a secret, unlike the name, which stays a plain string.
    m.secret("value", out.value);
    // A failed read can leave out partly filled, so the shape is handed on only after this check.
    // The other object parses follow the same pattern.
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

// A missing url passes here; whether a webhook needs one is a content rule and is left to the
// validation.
std::expected<WebhookShape, Failure> WebhookShape::parse(Raw raw) {
    Members m(raw, type_name);
    WebhookShape out;
    m.optional("url", out.url, read_secret);
    m.optional(
        "method", out.method, [](bj::value& v) { return enums::parse_method(v); },
        std::optional(channels::WebhookMethod::Post));
    // Header is the Opaque form, so a malformed header is reported as a bad HttpHeaderInput
    // without saying which part of it was wrong.
    m.optional("headers", out.headers, read_list<Header>("[HttpHeaderInput!]", [](bj::value& v) {
                   return Header::parse(&v);
               }));
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

std::expected<NtfyShape, Failure> NtfyShape::parse(Raw raw) {
    Members m(raw, type_name);
    NtfyShape out;
    m.optional("server", out.server, read_string,
               std::optional(std::string(channels::rules::kPublicNtfyServer)));
    m.optional("topic", out.topic, read_secret);
    m.optional("token", out.token, read_secret);
    // Left out, the priority becomes 3; sent as null it stays empty and the form puts in the same
    // 3. No range is applied here, so a value such as 99 travels on to the validation.
    m.optional("priority", out.priority, read_int, std::optional<std::int32_t>(3));
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

std::expected<EmailShape, Failure> EmailShape::parse(Raw raw) {
    Members m(raw, type_name);
    EmailShape out;
    m.required("host", "String!", out.host, read_string);
    // Read as a 32-bit integer with no port range: 70000 fits the type and is left for the
    // validation to judge.
    m.optional("port", out.port, read_int, std::optional<std::int32_t>(587));
    m.optional(
        "security", out.security, [](bj::value& v) { return enums::parse_security(v); },
        std::optional(channels::SmtpSecurity::Starttls));
    m.optional("username", out.username, read_string);
    m.optional("password", out.password, read_secret);
    m.required("from", "String!", out.from, read_string);
    // The reader gets the list type without its outer exclamation mark, because the required call
    // already covers absence and null.
    m.required("to", "[String!]!", out.to, read_list<std::string>("[String!]", read_string));
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

std::expected<AppriseShape, Failure> AppriseShape::parse(Raw raw) {
    Members m(raw, type_name);
    AppriseShape out;
    m.required("server", "String!", out.server, read_string);
    // The mode does not decide here which of urls and key must be present; both are optional in
    // either mode.
    m.optional(
        "mode", out.mode, [](bj::value& v) { return enums::parse_mode(v); },
        std::optional(channels::AppriseMode::StatelessUrls));
    // Every URL is read as a secret, so its text is wiped from the JSON as soon as it is taken,
    // also when a later item fails.
    m.optional("urls", out.urls, read_list<SecretText>("[String!]", read_secret));
    m.optional("key", out.key, read_secret);
    m.optional("tags", out.tags, read_list<std::string>("[String!]", read_string),
               std::optional(std::vector<std::string>{}));
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

std::expected<TemplateShape, Failure> TemplateShape::parse(Raw raw) {
    Members m(raw, type_name);
    TemplateShape out;
    m.required("title", "String!", out.title, read_string);
    m.required("body", "String!", out.body, read_string);
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

std::expected<SettingsShape, Failure> SettingsShape::parse(Raw raw) {
    // The size test enforces the one-of rule: an empty object has size 0 and one with both webhook
    // and ntfy has size 2, and both are refused before any member is read.
    if (raw == nullptr || !raw->is_object() || raw->get_object().size() != 1) {
        return std::unexpected(expected_type(type_name, raw));
    }
    auto& o = raw->get_object();
    // Hands out a pointer into the object. It stays valid because the parse adds and removes no
    // members, and it lets the secrets be wiped in place.
    const auto member = [&](std::string_view name) -> Raw {
        auto it = o.find(name);
        return it == o.end() ? nullptr : &it->value();
    };
    // Adds the outer type name to a failure from inside the chosen kind, so the failure shows both
    // levels until Opaque replaces it.
    const auto up = [](Failure f) { return std::unexpected(suffixed(std::move(f), type_name)); };
    if (Raw v = member("webhook")) {
        auto parsed = WebhookShape::parse(v);
        if (!parsed)
            return up(std::move(parsed.error()));
        return SettingsShape{std::move(*parsed)};
    }
    if (Raw v = member("ntfy")) {
        auto parsed = NtfyShape::parse(v);
        if (!parsed)
            return up(std::move(parsed.error()));
        return SettingsShape{std::move(*parsed)};
    }
    if (Raw v = member("email")) {
        auto parsed = EmailShape::parse(v);
        if (!parsed)
            return up(std::move(parsed.error()));
        return SettingsShape{std::move(*parsed)};
    }
    if (Raw v = member("apprise")) {
        auto parsed = AppriseShape::parse(v);
        if (!parsed)
            return up(std::move(parsed.error()));
        return SettingsShape{std::move(*parsed)};
    }
    // Reached when the single member has a name that is none of the four, such as an object
    // holding just sms.
    return std::unexpected(expected_type(type_name, raw));
}

std::expected<ChannelShape, Failure> ChannelShape::parse(Raw raw) {
    Members m(raw, type_name);
    ChannelShape out;
    m.required("name", "String!", out.name, read_string);
    m.optional("onByDefault", out.onByDefault, read_bool, std::optional(false));
    // Settings are required, while the template may be missing, which leaves templ empty and the
    // draft without a template of its own.
    m.required("settings", "ChannelSettingsInput!", out.settings, shape_of<SettingsShape>());
    m.optional("template", out.templ, shape_of<TemplateShape>());
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

// Enum defaults are declared by API name here, such as POST, while the parse uses the enumerator.
// The enums are added first, and other register functions add them too, built from the same
// arrays.
void register_types(gql::SchemaBuilder& b) {
    enums::register_types(b);
    // One declaration serves the HTTP check's headers and the webhook's;
    // each area reads its values with its own masked parse.
    b.add(checks::graphql::input::HeaderShape::type());
    b.add(input_object<WebhookShape>({member("url", "String"),
                                      member("method", "WebhookMethod", bj::value("POST")),
                                      member("headers", "[HttpHeaderInput!]")}));
    b.add(input_object<NtfyShape>(
        {member("server", "String", bj::value(channels::rules::kPublicNtfyServer)),
         member("topic", "String"), member("token", "String"),
         member("priority", "Int", bj::value(std::int64_t{3}))}));
    b.add(input_object<EmailShape>(
        {member("host", "String!"), member("port", "Int", bj::value(std::int64_t{587})),
         member("security", "SmtpSecurity", bj::value("STARTTLS")), member("username", "String"),
         member("password", "String"), member("from", "String!"), member("to", "[String!]!")}));
    b.add(input_object<AppriseShape>({member("server", "String!"),
                                      member("mode", "AppriseMode", bj::value("STATELESS_URLS")),
                                      member("urls", "[String!]"), member("key", "String"),
                                      member("tags", "[String!]", bj::value(bj::array{}))}));
    b.add(input_object<TemplateShape>({member("title", "String!"), member("body", "String!")}));
    // The four members are nullable and have no defaults, as GraphQL requires of a one-of input;
    // the flag below states the rule that SettingsShape::parse applies by size.
    auto settings = input_object<SettingsShape>(
        {member("webhook", "WebhookSettingsInput"), member("ntfy", "NtfySettingsInput"),
         member("email", "EmailSettingsInput"), member("apprise", "AppriseSettingsInput")});
    settings.one_of = true;
    b.add(std::move(settings));
    auto channel = input_object<ChannelShape>({member("name", "String!"),
                                               member("onByDefault", "Boolean", bj::value(false)),
                                               member("settings", "ChannelSettingsInput!"),
                                               member("template", "NotificationTemplateInput")});
    // Only the channel gets a parse hook, because its parse walks down through the settings,
    // headers and template itself. The result is stored as Opaque<ChannelShape>, and the mutations
    // must ask for that exact type, not for ChannelShape.
    channel.parse_input = [](bj::value& raw) -> std::expected<std::any, Failure> {
        auto parsed = Opaque<ChannelShape>::parse(&raw);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return gql::parsed_input(std::move(*parsed));
    };
    b.add(std::move(channel));
}

}  // namespace hub::fleet::notifications::graphql::input
