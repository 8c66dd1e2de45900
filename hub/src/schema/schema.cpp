#include "schema/schema.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "engine/extensions/graphql.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/access/keys/graphql.hpp"
#include "fleet/events/process_log/internal_errors.hpp"
#include "fleet/events/process_log/request_span.hpp"
#include "graphql/extension.hpp"
#include "scalars.hpp"

// Last: they open namespaces named like the engine inside their areas'.
#include "fleet/access/graphql.hpp"
#include "fleet/notifications/graphql/api.hpp"
#include "fleet/notifications/graphql/delivery.hpp"
#include "fleet/checks/graphql/api.hpp"
#include "fleet/checks/graphql/heartbeat_loaders.hpp"
#include "fleet/checks/graphql/loaders.hpp"
#include "fleet/devices/graphql/mutation.hpp"
#include "fleet/devices/graphql/query.hpp"
#include "fleet/events/graphql/query.hpp"
#include "fleet/link/graphql.hpp"
#include "fleet/maintenance/graphql/api.hpp"
#include "fleet/metrics/graphql/agents.hpp"
#include "fleet/metrics/graphql/live.hpp"
#include "fleet/retention/graphql.hpp"
#include "fleet/sessions/files/graphql.hpp"
#include "fleet/sessions/graphql.hpp"
#include "fleet/sessions/graphql/connection_test.hpp"
#include "fleet/sessions/wake/graphql.hpp"
#include "fleet/trust/graphql/host_key.hpp"
#include "fleet/trust/graphql/mutation.hpp"
#include "fleet/trust/graphql/server_certificate.hpp"
#include "fleet/vpn/graphql/mutations.hpp"
#include "fleet/vpn/graphql/picture.hpp"
#include "fleet/vpn/graphql/routes.hpp"
#include "fleet/web_interfaces/graphql/mutation.hpp"

namespace hub::schema {
namespace {

// Extension factories in request order, the first outermost: the request log
// span, the masking of internal errors, the sign-in requirement, then the
// count of forge reads. Each area adds its factory here when it exists.
std::vector<std::shared_ptr<const graphql::ExtensionFactory>> request_extensions() {
    return {std::make_shared<const fleet::events::process_log::RequestSpan>(),
            std::make_shared<const fleet::events::process_log::InternalErrors>(),
            std::make_shared<const fleet::access::guard::SignInRequired>()};
}

[[noreturn]] void refuse(std::string_view what) {
    std::fprintf(stderr, "pelko-hub: the GraphQL schema cannot be built: %.*s\n",
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

void add_root(graphql::SchemaBuilder& builder, const char* name,
              std::vector<graphql::Field> fields) {
    std::set<std::string> names;
    for (const graphql::Field& f : fields) {
        if (!names.insert(f.name).second) {
            refuse(std::string("two areas declare the field ") + name + "." + f.name);
        }
    }
    graphql::Type type;
    type.kind = graphql::TypeKind::Object;
    type.name = name;
    type.fields = std::move(fields);
    builder.add(std::move(type));
}

}  // namespace

const std::vector<Component>& hub_components() {
    // Root fields are offered to the areas in this order; each field is
    // declared by exactly one of them.
    static const std::vector<Component> all{&fleet::access::graphql::component,
                                            &fleet::access::keys::graphql::component,
                                            &fleet::notifications::graphql::NotificationsQuery::component,
                                            &fleet::notifications::graphql::NotificationsMutation::component,
                                            &fleet::devices::graphql::component,
                                            &fleet::devices::graphql::mutation_component,
                                            &fleet::checks::graphql::Query::component,
                                            &fleet::checks::graphql::Mutation::component,
                                            &fleet::checks::graphql::Subscription::component,
                                            &fleet::metrics::graphql::Subscription::component,
                                            &fleet::metrics::graphql::AgentsQuery::component,
                                            &fleet::metrics::graphql::AgentsMutation::component,
                                            &fleet::maintenance::graphql::Query::component,
                                            &fleet::maintenance::graphql::Mutation::component,
                                            &engine::extensions::graphql::component,
                                            &fleet::link::graphql::component,
                                            &fleet::events::graphql::component,
                                            &fleet::trust::graphql::component,
                                            &fleet::retention::graphql::component,
                                            &fleet::sessions::wake::graphql::component,
                                            &fleet::sessions::graphql::connection_test::component,
                                            &fleet::sessions::graphql::component,
                                            &fleet::sessions::files::graphql::component,
                                            &fleet::web_interfaces::graphql::Mutation::component,
                                            &fleet::vpn::graphql::VpnQuery::component,
                                            &fleet::vpn::graphql::VpnSubscription::component,
                                            &fleet::vpn::graphql::VpnMutation::component,
                                            &fleet::vpn::graphql::VpnRouteMutation::component};
    return all;
}

graphql::Schema build_schema(Dependencies dependencies, BuildOptions options) {
    graphql::SchemaBuilder builder;
    Roots roots;
    // Shared by every area that reads or writes a point in time.
    builder.add(scalars::date_time_type());
    const std::vector<Component>& components =
        options.components.empty() ? hub_components() : options.components;
    for (Component component : components) {
        component(builder, roots);
    }

    add_root(builder, "Query", std::move(roots.query));
    builder.query("Query");
    if (!roots.mutation.empty()) {
        add_root(builder, "Mutation", std::move(roots.mutation));
        builder.mutation("Mutation");
    }
    if (!roots.subscription.empty()) {
        add_root(builder, "Subscription", std::move(roots.subscription));
        builder.subscription("Subscription");
    }

    graphql::SchemaOptions settings;
    settings.depth_limit = kDepthLimit;
    settings.complexity_limit = kComplexityLimit;
    settings.suggestions = false;
    settings.introspection = options.introspection;
    builder.options(settings);
    for (auto& factory : request_extensions()) {
        builder.extension(std::move(factory));
    }

    // The loaders share the pool and clock handles set below.
    const std::optional<pg::Pool> pool = dependencies.pool;
    const clock::SharedClock clock = dependencies.clock;
    builder.data().set(std::move(dependencies.config));
    // One instance of each loader for the life of the schema, shared by
    // every request and subscription.
    if (dependencies.pool && dependencies.executor) {
        builder.data().set(fleet::trust::graphql::host_key::HostKeysByDevice(*dependencies.executor,
                                                                             *dependencies.pool));
        builder.data().set(fleet::trust::graphql::server_certificate::ServerCertificatesByDevice(
            *dependencies.executor, *dependencies.pool));
    }
    if (dependencies.pool) {
        builder.data().set(std::move(*dependencies.pool));
    }
    if (dependencies.clock) {
        builder.data().set(std::move(dependencies.clock));
    }
    if (dependencies.bus) {
        builder.data().set(std::move(*dependencies.bus));
    }
    if (dependencies.metrics_feed) {
        builder.data().set(std::move(*dependencies.metrics_feed));
    }
    if (dependencies.vault) {
        builder.data().set(std::move(dependencies.vault));
    }
    if (dependencies.policy) {
        builder.data().set(std::move(*dependencies.policy));
    }
    if (dependencies.sightings) {
        builder.data().set(std::move(*dependencies.sightings));
    }
    if (dependencies.live) {
        builder.data().set(std::move(*dependencies.live));
    }
    if (dependencies.vpn_feed) {
        builder.data().set(std::move(*dependencies.vpn_feed));
    }
    if (dependencies.vpn_broker) {
        builder.data().set(std::move(*dependencies.vpn_broker));
    }
    if (pool) {
        fleet::devices::graphql::add_loaders(builder.data(), *pool, clock, options.loaders);
        fleet::checks::graphql::loaders::add_loaders(builder.data(), *pool, clock, options.loaders);
        fleet::checks::graphql::loaders::add_heartbeat_loaders(builder.data(), *pool,
                                                               options.loaders);
        fleet::notifications::graphql::add_last_deliveries(builder.data(), *pool, options.loaders);
    }

    auto schema = graphql::build(std::move(builder));
    if (!schema) {
        refuse(graphql::to_string(schema.error()));
    }
    return std::move(*schema);
}

}  // namespace hub::schema
