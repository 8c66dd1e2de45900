/*
 * Exposes a notification channel, its settings and its template as GraphQL objects.
 * ChannelNode::try_from decodes the stored settings once, channel_output wraps the node, and the
 * resolvers read it back as their parent. Eight of the nine channel fields share channel_field,
 * which picks the value by field name; lastDelivery instead awaits the shared loader, so
 * add_last_deliveries must have filled the schema's data. Settings go out through view types that
 * carry flags or partial facts in place of secrets.
 */
#include "fleet/notifications/graphql/node.hpp"

#include <array>
#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/notifications/graphql/delivery.hpp"
#include "fleet/notifications/graphql/enums.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::notifications::graphql {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
using Resolved = std::expected<gql::Output, gql::Error>;
using namespace channels;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::notifications::graphql"};

// from_name casts a position in this list to ChannelField, so the order must be that of the enum's
// values. A new field needs its place in both.
constexpr std::array<std::string_view, 9> kFields = {"id",           "name",      "kind",
                                                     "onByDefault",  "settings",  "template",
                                                     "lastDelivery", "createdAt", "updatedAt"};

// Record must be the C++ type the object was wrapped with, since the parent is read back as
// exactly that type. Here it is named by the caller, because several view types share this helper.
template <class Record, class F>
gql::Field plain(std::string name, gql::TypeRef type, F pick, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<Record>());
    };
    return f;
}

// An empty vector gives an empty list and not null, which the [String!]! fields rely on.
gql::Output strings(const std::vector<std::string>& list) {
    std::vector<gql::Output> out;
    out.reserve(list.size());
    for (const std::string& s : list) {
        out.emplace_back(s);
    }
    return gql::Output::list(std::move(out));
}

// The case numbers are positions in the SettingsView variant. If its alternatives were reordered,
// std::get would find another type active and throw, so the two must change together. The type
// names must match the members of the ChannelSettings union.
gql::Output settings_output(SettingsView view) {
    switch (view.value.index()) {
        case 0:
            return gql::Output::object(std::get<WebhookView>(std::move(view.value)),
                                       "WebhookSettings");
        case 1:
            return gql::Output::object(std::get<NtfyView>(std::move(view.value)), "NtfySettings");
        case 2:
            return gql::Output::object(std::get<EmailView>(std::move(view.value)), "EmailSettings");
        default:
            return gql::Output::object(std::get<AppriseView>(std::move(view.value)),
                                       "AppriseSettings");
    }
}

asio::awaitable<Resolved> last_delivery(const gql::ResolveContext& ctx) {
    // The id is copied out before the wait, so nothing of the parent is needed afterwards.
    const ChannelId id = ctx.parent_as<ChannelNode>()->channel.id;
    auto loader = api_errors::schema_dependency<LastDeliveries>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    // The coroutine suspends here, which lets the channels of one list put their ids into a common
    // batch instead of reading one by one.
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(api_errors::internal(*answer.error()));
    }
    // There are two levels: the outer one tells whether the read failed, the inner one whether the
    // channel has an entry. A channel that has not delivered anything gives null, not an error.
    if (!*answer) {
        co_return gql::Output(nullptr);
    }
    co_return delivery_output(DeliveryNode::from(std::move(**answer)));
}

Resolved channel_field(const gql::ResolveContext& ctx) {
    const ChannelNode& n = *ctx.parent_as<ChannelNode>();
    const Channel& c = n.channel;
    const auto field = from_name(ctx.definition().name);
    // An unknown name is treated like LastDelivery and ends in the null below. The real
    // lastDelivery field has its own async resolver and does not come through here.
    switch (field.value_or(ChannelField::LastDelivery)) {
        case ChannelField::Id:
            return gql::Output(c.id.to_string());
        case ChannelField::Name:
            return gql::Output(c.name);
        case ChannelField::Kind:
            return gql::Output(enums::api_name(c.kind));
        case ChannelField::OnByDefault:
            return gql::Output(c.on_by_default);
        case ChannelField::Settings:
            // Builds the view from a const node, so the settings are copied and the node stays
            // whole for its sibling fields.
            return settings_output(SettingsView::from(n.settings));
        case ChannelField::Template:
            // A template counts only when both halves are stored: a title without a body gives
            // null, the same as having neither.
            if (!c.title_template || !c.body_template) {
                return gql::Output(nullptr);
            }
            return template_output(TemplateView{*c.title_template, *c.body_template});
        case ChannelField::CreatedAt:
            return gql::Output(scalars::date_time_text(c.created_at));
        case ChannelField::UpdatedAt:
            return gql::Output(scalars::date_time_text(c.updated_at));
        case ChannelField::LastDelivery:
            break;
    }
    return gql::Output(nullptr);
}

// The name must be listed in kFields. One that is missing there would still register, but it would
// resolve to null even where its type forbids null.
gql::Field channel_plain(std::string name, gql::TypeRef type, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = channel_field;
    return f;
}

template <class T>
gql::Type typed(gql::Type t) {
    t.origin = std::type_index(typeid(T));
    return t;
}

}  // namespace

// Copies just what the API may show: a webhook gives its origin and header names but no header
// values, and tokens and passwords become stored flags.
SettingsView SettingsView::from(const Settings& settings) {
    if (const auto* w = std::get_if<WebhookSettings>(&settings)) {
        return {WebhookView{w->origin, w->header_names, w->method}};
    }
    if (const auto* n = std::get_if<NtfySettings>(&settings)) {
        // The braces refuse a narrowing conversion, so the build breaks if the stored priority
        // ever gets a type that does not fit 32 bits. The port below is guarded the same way.
        return {NtfyView{n->server, std::int32_t{n->priority}, n->token_stored}};
    }
    if (const auto* e = std::get_if<EmailSettings>(&settings)) {
        return {EmailView{e->host, std::int32_t{e->port}, e->security, e->username, e->from, e->to,
                          e->password_stored}};
    }
    const auto& a = std::get<AppriseSettings>(settings);
    return {AppriseView{a.server, a.tags, a.mode}};
}

// The kind decides how the stored settings are read, so a node exists only when the two agree.
// Decoding comes first because the channel is moved into the node afterwards.
std::expected<ChannelNode, Error> ChannelNode::try_from(Channel channel) {
    auto settings = from_stored(channel.kind, channel.settings);
    if (!settings) {
        return std::unexpected(std::move(settings.error()));
    }
    return ChannelNode{std::move(channel), std::move(*settings)};
}

// The match is exact, including case: settings is at position 4 and gives the ChannelField with
// value 4.
std::optional<ChannelField> from_name(std::string_view name) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i] == name) {
            return static_cast<ChannelField>(i);
        }
    }
    return std::nullopt;
}

std::optional<ChannelNode> readable(Channel channel) {
    // The id is taken as text before the channel is moved away, because the warning below still
    // needs it.
    const std::string id = channel.id.to_string();
    auto node = ChannelNode::try_from(std::move(channel));
    if (!node) {
        logger.warn(
            "a notification channel's stored settings cannot be read; it is left out of the list",
            {{"domain", "notifications"}, {"channel", id}, {"fault", kind_word(node.error())}});
        // Dropping the one channel lets the rest of a list be shown. The log gets the id and the
        // kind of fault, not the settings themselves.
        return std::nullopt;
    }
    return std::move(*node);
}

gql::Output channel_output(ChannelNode node) {
    return gql::Output::object(std::move(node), "NotificationChannel");
}

gql::Output template_output(TemplateView view) {
    return gql::Output::object(std::move(view), "NotificationTemplate");
}

// Adds the output side of a channel with the types its fields name. The enums come in twice on
// this path, since register_delivery adds them as well, each time with the same definitions.
void register_channel(gql::SchemaBuilder& builder) {
    enums::register_types(builder);
    register_delivery(builder);
    {
        using V = WebhookView;
        builder.add(typed<V>(gql::object_type(
            "WebhookSettings", {},
            {plain<V>("origin", "String!", [](const V& v) { return gql::Output(v.origin); }),
             plain<V>("method", "WebhookMethod!",
                      [](const V& v) { return gql::Output(enums::api_name(v.method)); }),
             plain<V>("headerNames", "[String!]!",
                      [](const V& v) { return strings(v.header_names); })})));
    }
    {
        using V = NtfyView;
        // The topic has no field, because the view does not carry it; for the token a client
        // learns just whether one is stored.
        builder.add(typed<V>(gql::object_type(
            "NtfySettings", {},
            {plain<V>("server", "String!", [](const V& v) { return gql::Output(v.server); }),
             plain<V>("priority", "Int!", [](const V& v) { return gql::Output(int(v.priority)); }),
             plain<V>("tokenStored", "Boolean!",
                      [](const V& v) { return gql::Output(v.token_stored); })})));
    }
    {
        using V = EmailView;
        builder.add(typed<V>(gql::object_type(
            "EmailSettings", {},
            {plain<V>("host", "String!", [](const V& v) { return gql::Output(v.host); }),
             plain<V>("port", "Int!", [](const V& v) { return gql::Output(int(v.port)); }),
             plain<V>("security", "SmtpSecurity!",
                      [](const V& v) { return gql::Output(enums::api_name(v.security)); }),
             plain<V>("username", "String",
                      [](const V& v) {
                          return v.username ? gql::Output(*v.username) : gql::Output(nullptr);
                      }),
             plain<V>("from", "String!", [](const V& v) { return gql::Output(v.from); }),
             plain<V>("to", "[String!]!", [](const V& v) { return strings(v.to); }),
             plain<V>("passwordStored", "Boolean!",
                      [](const V& v) { return gql::Output(v.password_stored); })})));
    }
    {
        using V = AppriseView;
        // The stored URLs and key are not exposed, not even as a flag.
        builder.add(typed<V>(gql::object_type(
            "AppriseSettings", {},
            {plain<V>("server", "String!", [](const V& v) { return gql::Output(v.server); }),
             plain<V>("mode", "AppriseMode!",
                      [](const V& v) { return gql::Output(enums::api_name(v.mode)); }),
             plain<V>("tags", "[String!]!", [](const V& v) { return strings(v.tags); })})));
    }
    // The union is built by hand. Its members are given by name and have to match the four object
    // types above and the names used in settings_output.
    gql::Type settings;
    settings.kind = gql::TypeKind::Union;
    settings.name = "ChannelSettings";
    settings.members = {"WebhookSettings", "NtfySettings", "EmailSettings", "AppriseSettings"};
    builder.add(typed<SettingsView>(std::move(settings)));
    {
        using V = TemplateView;
        builder.add(typed<V>(gql::object_type(
            "NotificationTemplate", {},
            {plain<V>("title", "String!", [](const V& v) { return gql::Output(v.title); }),
             plain<V>("body", "String!", [](const V& v) { return gql::Output(v.body); })})));
    }
    std::vector<gql::Field> fields;
    fields.push_back(channel_plain("id", "ID!"));
    fields.push_back(channel_plain("name", "String!"));
    fields.push_back(channel_plain("kind", "ChannelKind!"));
    fields.push_back(channel_plain("onByDefault", "Boolean!", "On for each new check."));
    fields.push_back(channel_plain("settings", "ChannelSettings!"));
    fields.push_back(channel_plain("template", "NotificationTemplate",
                                   "Null: the installation's default template."));
    // The one field that has to wait for a read, so it gets an async resolver in place of
    // channel_field. It is nullable for channels without entries.
    gql::Field last = gql::field("lastDelivery", "Delivery");
    last.resolve_async = last_delivery;
    fields.push_back(std::move(last));
    fields.push_back(channel_plain("createdAt", "DateTime!"));
    fields.push_back(channel_plain("updatedAt", "DateTime!"));
    builder.add(typed<ChannelNode>(gql::object_type("NotificationChannel", {}, std::move(fields))));
}

}  // namespace hub::fleet::notifications::graphql
