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

namespace hub::fleet::notifications::graphql::input {

namespace bj = boost::json;
namespace gql = ::graphql;

namespace {

std::string quote(std::string_view text) {
    return bj::serialize(bj::value(text));
}

Failure parse_failure(std::string_view type_name, std::string_view reason) {
    return Failure{.message = fmt::format("Failed to parse {}: {}", quote(type_name), reason)};
}

Failure expected_type(std::string_view type_name, const bj::value* value) {
    return Failure{.message = fmt::format("Expected input type {}, found {}.", quote(type_name),
                                          value ? gql::print_json_as_graphql(*value) : "null")};
}

Failure suffixed(Failure failure, std::string_view type_name) {
    std::string suffix = fmt::format(" (occurred while parsing {})", quote(type_name));
    if (!failure.message.ends_with(suffix)) {
        failure.message += suffix;
    }
    return failure;
}

std::expected<std::int32_t, Failure> read_int(bj::value& v) {
    constexpr std::string_view range = "Only integers from -2147483648 to 2147483647 are accepted.";
    if (v.is_int64()) {
        const auto i = v.get_int64();
        if (i >= std::numeric_limits<std::int32_t>::min() &&
            i <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(i);
        }
        return std::unexpected(parse_failure("Int", range));
    }
    if (v.is_uint64()) {
        return std::unexpected(parse_failure("Int", range));
    }
    if (v.is_double()) {
        const double d = v.get_double();
        if (!std::isfinite(d) || std::floor(d) != d) {
            return std::unexpected(parse_failure("Int", "Int cannot represent non-integer value"));
        }
        if (d < std::numeric_limits<std::int32_t>::min() ||
            d > std::numeric_limits<std::int32_t>::max()) {
            return std::unexpected(parse_failure("Int", range));
        }
        return static_cast<std::int32_t>(d);
    }
    return std::unexpected(expected_type("Int", &v));
}

std::expected<std::string, Failure> read_string(bj::value& v) {
    if (!v.is_string()) {
        return std::unexpected(expected_type("String", &v));
    }
    return std::string(v.get_string());
}

std::expected<bool, Failure> read_bool(bj::value& v) {
    if (!v.is_bool()) {
        return std::unexpected(expected_type("Boolean", &v));
    }
    return v.get_bool();
}

std::expected<SecretText, Failure> read_secret(bj::value& v) {
    return SecretText::parse(&v);
}

// Reads the fields of one input object in declared order; after the first
// failure every later read is skipped, and that failure (with the type's
// suffix) is what the parse gives.
class Members {
  public:
    Members(Raw raw, std::string_view type_name) : type_(type_name) {
        if (raw == nullptr || !raw->is_object()) {
            failure_ = expected_type(type_name, raw);
        } else {
            object_ = &raw->get_object();
        }
    }

    bool ok() const { return !failure_; }
    Failure failure() && { return std::move(*failure_); }

    Raw find(std::string_view name) {
        auto it = object_->find(name);
        return it == object_->end() ? nullptr : &it->value();
    }

    // Absent gives `absent`, null nothing, a value its parse.
    template <class T, class Parse>
    void optional(std::string_view name, std::optional<T>& out, Parse parse,
                  std::optional<T> absent = std::nullopt) {
        if (failure_) {
            return;
        }
        Raw member = find(name);
        if (member == nullptr) {
            out = std::move(absent);
        } else if (member->is_null()) {
            out.reset();
        } else if (auto parsed = parse(*member)) {
            out = std::move(*parsed);
        } else {
            fail(std::move(parsed.error()));
        }
    }

    // Absent and null both fail.
    template <class T, class Parse>
    void required(std::string_view name, std::string_view type_text, T& out, Parse parse) {
        if (failure_) {
            return;
        }
        Raw member = find(name);
        if (member == nullptr) {
            failure_ =
                parse_failure(type_, fmt::format("field {} of required type {} was not provided.",
                                                 quote(name), quote(type_text)));
        } else if (member->is_null()) {
            fail(Failure{.message =
                             fmt::format("Expected input type {}, found null.", quote(type_text))});
        } else if (auto parsed = parse(*member)) {
            out = std::move(*parsed);
        } else {
            fail(std::move(parsed.error()));
        }
    }

    // A required secret: absence and null are the secret's own failure.
    void secret(std::string_view name, SecretText& out) {
        if (failure_) {
            return;
        }
        if (auto parsed = SecretText::parse(find(name))) {
            out = std::move(*parsed);
        } else {
            fail(std::move(parsed.error()));
        }
    }

    void fail(Failure member_failure) {
        if (!failure_) {
            failure_ = suffixed(std::move(member_failure), type_);
        }
    }

  private:
    std::string_view type_;
    bj::object* object_ = nullptr;
    std::optional<Failure> failure_;
};

// A list item by item, or one item standing for a list of one.
template <class Item, class Parse>
auto read_list(std::string_view list_type, Parse parse) {
    return [list_type, parse](bj::value& v) -> std::expected<std::vector<Item>, Failure> {
        std::vector<Item> out;
        auto one = [&](bj::value& item) -> std::optional<Failure> {
            if (item.is_null()) {
                return Failure{.message = "Expected non-null value, found null."};
            }
            auto parsed = parse(item);
            if (!parsed) {
                return std::move(parsed.error());
            }
            out.push_back(std::move(*parsed));
            return std::nullopt;
        };
        if (v.is_array()) {
            for (auto& item : v.get_array()) {
                if (auto failed = one(item)) {
                    return std::unexpected(suffixed(std::move(*failed), list_type));
                }
            }
        } else if (auto failed = one(v)) {
            return std::unexpected(suffixed(std::move(*failed), list_type));
        }
        return out;
    };
}

template <class T>
auto shape_of() {
    return [](bj::value& v) { return T::parse(&v); };
}

gql::InputValue member(std::string name, gql::TypeRef type,
                       std::optional<bj::value> default_value = std::nullopt) {
    return gql::InputValue{std::move(name), std::move(type), std::move(default_value), {}};
}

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
    auto& text = raw->get_string();
    SecretText out{Secret(std::string_view(text))};
    // The engine's copy goes at once: the Secret is the only one left.
    explicit_bzero(text.data(), text.capacity());
    text.clear();
    return out;
}

std::expected<HeaderShape, Failure> HeaderShape::parse(Raw raw) {
    Members m(raw, type_name);
    HeaderShape out;
    m.required("name", "String!", out.name, read_string);
    m.secret("value", out.value);
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

std::expected<WebhookShape, Failure> WebhookShape::parse(Raw raw) {
    Members m(raw, type_name);
    WebhookShape out;
    m.optional("url", out.url, read_secret);
    m.optional(
        "method", out.method, [](bj::value& v) { return enums::parse_method(v); },
        std::optional(channels::WebhookMethod::Post));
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
    m.optional("port", out.port, read_int, std::optional<std::int32_t>(587));
    m.optional(
        "security", out.security, [](bj::value& v) { return enums::parse_security(v); },
        std::optional(channels::SmtpSecurity::Starttls));
    m.optional("username", out.username, read_string);
    m.optional("password", out.password, read_secret);
    m.required("from", "String!", out.from, read_string);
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
    m.optional(
        "mode", out.mode, [](bj::value& v) { return enums::parse_mode(v); },
        std::optional(channels::AppriseMode::StatelessUrls));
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
    if (raw == nullptr || !raw->is_object() || raw->get_object().size() != 1) {
        return std::unexpected(expected_type(type_name, raw));
    }
    auto& o = raw->get_object();
    const auto member = [&](std::string_view name) -> Raw {
        auto it = o.find(name);
        return it == o.end() ? nullptr : &it->value();
    };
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
    return std::unexpected(expected_type(type_name, raw));
}

std::expected<ChannelShape, Failure> ChannelShape::parse(Raw raw) {
    Members m(raw, type_name);
    ChannelShape out;
    m.required("name", "String!", out.name, read_string);
    m.optional("onByDefault", out.onByDefault, read_bool, std::optional(false));
    m.required("settings", "ChannelSettingsInput!", out.settings, shape_of<SettingsShape>());
    m.optional("template", out.templ, shape_of<TemplateShape>());
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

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
    auto settings = input_object<SettingsShape>(
        {member("webhook", "WebhookSettingsInput"), member("ntfy", "NtfySettingsInput"),
         member("email", "EmailSettingsInput"), member("apprise", "AppriseSettingsInput")});
    settings.one_of = true;
    b.add(std::move(settings));
    auto channel = input_object<ChannelShape>({member("name", "String!"),
                                               member("onByDefault", "Boolean", bj::value(false)),
                                               member("settings", "ChannelSettingsInput!"),
                                               member("template", "NotificationTemplateInput")});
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
