/*
 * Shows a check's notification choices through GraphQL. The record travels as the object's own
 * value, and each field's resolver reads its part from there; channels go on through `readable`
 * and `channel_output`.
 */
#include "fleet/notifications/graphql/objects.hpp"

#include <typeindex>
#include <utility>

#include "fleet/notifications/graphql/node.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::notifications::graphql {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// `parent_as` is dereferenced unchecked, so such a field belongs only on a type whose objects hold
// a `Record`.
template <class Record, class F>
gql::Field plain(std::string name, gql::TypeRef type, F pick, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<Record>());
    };
    return f;
}

gql::Type choices_type() {
    using N = CheckNotifications;
    std::vector<gql::Field> fields;
    fields.push_back(plain<N>(
        "channels", "[NotificationChannel!]!",
        [](const N& n) {
            std::vector<gql::Output> out;
            for (const Channel& c : n.channels) {
                // An empty result drops that channel alone: three stored channels with one
                // unreadable give a list of two, not an error.
                if (auto node = readable(c)) {
                    out.push_back(channel_output(std::move(*node)));
                }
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
    // The same record type that `check_notifications_output` wraps and the resolvers read back.
    t.origin = std::type_index(typeid(CheckNotifications));
    return t;
}

}  // namespace

gql::Output check_notifications_output(CheckNotifications choices) {
    return gql::Output::object(std::move(choices), "CheckNotifications");
}

void register_types(gql::SchemaBuilder& builder) {
    // `choices_type` names `NotificationChannel` only as text, so the type itself has to be added
    // to the builder as well.
    register_channel(builder);
    builder.add(choices_type());
}

}  // namespace hub::fleet::notifications::graphql
