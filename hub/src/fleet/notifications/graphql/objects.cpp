#include "fleet/notifications/graphql/objects.hpp"

#include <typeindex>
#include <utility>

#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::notifications::graphql {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

template <class Record, class F>
gql::Field plain(std::string name, gql::TypeRef type, F pick, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<Record>());
    };
    return f;
}

gql::Type kind_type() {
    gql::Type t =
        gql::enum_type("ChannelKind", {}, {{"WEBHOOK"}, {"NTFY"}, {"EMAIL"}, {"APPRISE"}});
    t.origin = std::type_index(typeid(ChannelKind));
    return t;
}

gql::Type channel_type() {
    using C = Channel;
    std::vector<gql::Field> fields;
    fields.push_back(
        plain<C>("id", "ID!", [](const C& c) { return gql::Output(c.id.to_string()); }));
    fields.push_back(plain<C>("name", "String!", [](const C& c) { return gql::Output(c.name); }));
    fields.push_back(plain<C>("kind", "ChannelKind!", [](const C& c) {
        return gql::Output(std::string(api_name(c.kind)));
    }));
    fields.push_back(plain<C>(
        "onByDefault", "Boolean!", [](const C& c) { return gql::Output(c.on_by_default); },
        "On for each new check."));
    fields.push_back(plain<C>("createdAt", "DateTime!", [](const C& c) {
        return gql::Output(scalars::date_time_text(c.created_at));
    }));
    fields.push_back(plain<C>("updatedAt", "DateTime!", [](const C& c) {
        return gql::Output(scalars::date_time_text(c.updated_at));
    }));
    gql::Type t = gql::object_type("NotificationChannel", {}, std::move(fields));
    t.origin = std::type_index(typeid(Channel));
    return t;
}

gql::Type choices_type() {
    using N = CheckNotifications;
    std::vector<gql::Field> fields;
    fields.push_back(plain<N>(
        "channels", "[NotificationChannel!]!",
        [](const N& n) {
            std::vector<gql::Output> out;
            for (const Channel& c : n.channels) {
                out.push_back(gql::Output::object(c, "NotificationChannel"));
            }
            return gql::Output::list(std::move(out));
        },
        "The channels the check notifies, by name. A channel whose stored settings cannot be\n"
        "read is left out, as in `notificationChannels`."));
    fields.push_back(plain<N>(
        "resendEveryBeats", "Int!",
        [](const N& n) { return gql::Output(int(n.resend_every_beats)); },
        "Send again after each N Down heartbeats; 0 never sends again."));
    gql::Type t = gql::object_type("CheckNotifications", {}, std::move(fields));
    t.origin = std::type_index(typeid(CheckNotifications));
    return t;
}

}  // namespace

std::string_view api_name(ChannelKind kind) {
    switch (kind) {
        case ChannelKind::Webhook:
            return "WEBHOOK";
        case ChannelKind::Ntfy:
            return "NTFY";
        case ChannelKind::Email:
            return "EMAIL";
        case ChannelKind::Apprise:
            return "APPRISE";
    }
    return "WEBHOOK";
}

gql::Output check_notifications_output(CheckNotifications choices) {
    return gql::Output::object(std::move(choices), "CheckNotifications");
}

void register_types(gql::SchemaBuilder& builder) {
    builder.add(kind_type());
    builder.add(channel_type());
    builder.add(choices_type());
}

}  // namespace hub::fleet::notifications::graphql
