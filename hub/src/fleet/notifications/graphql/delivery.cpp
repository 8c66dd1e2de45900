/*
 * Turns one delivery-log record into the GraphQL object `Delivery` and batches the lookup of
 * newest entries by channel. DeliveryNode::from flattens the record into values that need no
 * further reads, delivery_output attaches the type name, and the resolvers built in
 * register_delivery read the node back as their parent. The loader lives in the schema's shared
 * data, where field resolvers look it up by its C++ type.
 */
#include "fleet/notifications/graphql/delivery.hpp"

#include <typeindex>
#include <utility>

#include "fleet/notifications/graphql/enums.hpp"
#include "fleet/notifications/store/channels.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::notifications::graphql {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// The resolver keeps its own copy of pick, so pick must not refer to anything local to the
// registration. It reads the parent as a DeliveryNode, so the field fits only objects made by
// delivery_output.
template <class F>
gql::Field plain(std::string name, gql::TypeRef type, F pick, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<DeliveryNode>());
    };
    return f;
}

}  // namespace

DeliveryNode DeliveryNode::from(Delivery d) {
    DeliveryNode n;
    n.id = d.id.to_string();
    // An entry can lack a channel id but still carries a name, which is why channelId is nullable
    // in the schema and channelName is not.
    if (d.channel_id) {
        n.channel_id = d.channel_id->to_string();
    }
    n.channel_name = std::move(d.channel_name);
    n.kind = d.kind;
    n.at = d.at;
    n.ok = d.ok;
    n.reason = d.reason;
    n.code = d.code;
    return n;
}

gql::Output delivery_output(DeliveryNode node) {
    // The name has to match the object type added in register_delivery.
    return gql::Output::object(std::move(node), "Delivery");
}

// The batch function holds its own copy of the pool. Copies of a LastDeliveries share one engine
// through the shared_ptr, so ids loaded through different copies still meet in the same batch.
LastDeliveries::LastDeliveries(pg::Pool pool, gql::LoaderOptions options)
    : engine_(std::make_shared<Engine>(
          [pool](std::vector<ChannelId> ids) {
              return store::channels::last_deliveries(pool, std::move(ids));
          },
          options)) {}

void register_delivery(gql::SchemaBuilder& builder) {
    enums::register_types(builder);
    using N = DeliveryNode;
    std::vector<gql::Field> fields;
    fields.push_back(plain("id", "ID!", [](const N& n) { return gql::Output(n.id); }));
    fields.push_back(plain("channelId", "ID", [](const N& n) {
        return n.channel_id ? gql::Output(*n.channel_id) : gql::Output(nullptr);
    }));
    fields.push_back(
        plain("channelName", "String!", [](const N& n) { return gql::Output(n.channel_name); }));
    fields.push_back(plain("kind", "NotificationKind!",
                           [](const N& n) { return gql::Output(enums::api_name(n.kind)); }));
    fields.push_back(plain("at", "DateTime!",
                           [](const N& n) { return gql::Output(scalars::date_time_text(n.at)); }));
    fields.push_back(plain("ok", "Boolean!", [](const N& n) { return gql::Output(n.ok); }));
    fields.push_back(plain(
        "reason", "DeliveryReason",
        [](const N& n) {
            return n.reason ? gql::Output(enums::api_name(*n.reason)) : gql::Output(nullptr);
        },
        "Null when ok. The client shows a fixed sentence for each value."));
    fields.push_back(plain(
        "code", "Int",
        [](const N& n) { return n.code ? gql::Output(int(*n.code)) : gql::Output(nullptr); },
        "The HTTP status or SMTP reply code, when the reason has one."));
    gql::Type t = gql::object_type("Delivery", {}, std::move(fields));
    t.origin = std::type_index(typeid(DeliveryNode));
    builder.add(std::move(t));
}

void add_last_deliveries(gql::Data& data, const pg::Pool& pool, gql::LoaderOptions options) {
    // Call this once for a schema: ids join a batch only when they are asked of the same engine.
    data.set(LastDeliveries(pool, options));
}

}  // namespace hub::fleet::notifications::graphql
