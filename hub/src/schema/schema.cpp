/*
 * Assembles the hub's GraphQL schema in a single pass over one builder. Three constant tables list
 * the areas' components; merge turns them into field lists held in Roots, test areas may append to
 * those lists, and add_root closes each list into an object type. Limits, request extensions and
 * the shared services then go into the same builder, which graphql::build consumes at the end. The
 * services are moved out of the caller's Dependencies along the way, so whatever a later step
 * needs is copied first. A fault found in the assembly ends in refuse, which does not return.
 */
#include "schema/schema.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "engine/extensions/graphql.hpp"
#include "engine/sources/graphql/graphql.hpp"
#include "engine/sources/graphql/registration/registration.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/access/keys/graphql.hpp"
#include "fleet/events/process_log/internal_errors.hpp"
#include "fleet/events/process_log/request_span.hpp"
#include "graphql/extension.hpp"
#include "scalars.hpp"
#include "schema/detail/refuse.hpp"
#include "work/projects/forge/allowance.hpp"
#include "work/projects/forge/pace.hpp"

// Last: they open namespaces named like the engine inside their areas'.
#include "fleet/access/graphql.hpp"
#include "fleet/builds/graphql/builder.hpp"
#include "fleet/builds/graphql/operator.hpp"
#include "fleet/checks/graphql/api.hpp"
#include "fleet/checks/graphql/heartbeat_loaders.hpp"
#include "fleet/checks/graphql/loaders.hpp"
#include "fleet/devices/graphql/mutation.hpp"
#include "fleet/devices/graphql/query.hpp"
#include "fleet/events/graphql/query.hpp"
#include "fleet/events/graphql/subscription.hpp"
#include "fleet/link/graphql.hpp"
#include "fleet/maintenance/graphql/api.hpp"
#include "fleet/metrics/graphql/agents.hpp"
#include "fleet/metrics/graphql/live.hpp"
#include "fleet/notifications/graphql/api.hpp"
#include "fleet/notifications/graphql/delivery.hpp"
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
#include "work/projects/graphql/graphql.hpp"

namespace hub::schema {
namespace {

// Extension factories in request order, the first outermost: the request log
// span, the masking of internal errors, the sign-in requirement, then the
// count of forge reads. Each area adds its factory here when it exists.
std::vector<std::shared_ptr<const graphql::ExtensionFactory>> request_extensions() {
    // The list is made anew on each call, so build_schema may move the factories out of it. Their
    // position here is the order in which they reach the builder, so moving a line changes which
    // extension wraps which.
    return {std::make_shared<const fleet::events::process_log::RequestSpan>(),
            std::make_shared<const fleet::events::process_log::InternalErrors>(),
            std::make_shared<const fleet::access::guard::SignInRequired>(),
            std::make_shared<const work::projects::forge::allowance::RequestReads>()};
}

using detail::refuse;

namespace access = fleet::access;
namespace checks = fleet::checks;
namespace devices = fleet::devices;
namespace events = fleet::events;
namespace maintenance = fleet::maintenance;
namespace metrics = fleet::metrics;
namespace notifications = fleet::notifications;
namespace sessions = fleet::sessions;
namespace vpn = fleet::vpn;

// The components of each root type in their declared order. A slot without a
// component waits for its area.
constexpr std::array kQuery{
    Slot{"AccessQuery", &access::graphql::AccessQuery::component},
    Slot{"BuildsQuery", &fleet::builds::graphql::Query::component},
    Slot{"ChecksQuery", &checks::graphql::Query::component},
    Slot{"DevicesQuery", &devices::graphql::component},
    Slot{"EventsQuery", &events::graphql::Query::component},
    Slot{"ExtensionsQuery", &engine::extensions::graphql::Query::component},
    Slot{"LinkQuery", &fleet::link::graphql::Query::component},
    Slot{"MaintenanceQuery", &maintenance::graphql::Query::component},
    Slot{"MetricsQuery", &metrics::graphql::AgentsQuery::component},
    Slot{"NotificationsQuery", &notifications::graphql::NotificationsQuery::component},
    Slot{"ProjectsQueries", &work::projects::graphql::Query::component},
    Slot{"RetentionQuery", &fleet::retention::graphql::Query::component},
    Slot{"SessionsQuery", &sessions::graphql::SessionsQuery::component},
    Slot{"SourcesQuery", &engine::sources::graphql::Query::component},
    Slot{"GithubConnectQuery", &engine::sources::graphql::registration::Query::component},
    Slot{"VpnQuery", &vpn::graphql::VpnQuery::component},
};

// Position in this table decides where a component's fields stand in the Mutation type. An area
// may hold several slots, as builds, sessions and vpn do, provided the object names differ. They
// must also differ from the names in the other two tables, because merge registers each one as an
// object type in the same builder.
constexpr std::array kMutation{
    Slot{"AccessMutation", &access::graphql::AccessMutation::component},
    Slot{"BuildsMutation", &fleet::builds::graphql::Mutation::component},
    Slot{"BuilderMutation", &fleet::builds::graphql::builder::component},
    Slot{"ChecksMutation", &checks::graphql::Mutation::component},
    Slot{"DevicesMutation", &devices::graphql::mutation_component},
    Slot{"ExtensionsMutation", &engine::extensions::graphql::Mutation::component},
    Slot{"LinkMutation", &fleet::link::graphql::Mutation::component},
    Slot{"MaintenanceMutation", &maintenance::graphql::Mutation::component},
    Slot{"MetricsMutation", &metrics::graphql::AgentsMutation::component},
    Slot{"NotificationsMutation", &notifications::graphql::NotificationsMutation::component},
    Slot{"ProjectsMutations", &work::projects::graphql::Mutation::component},
    Slot{"RetentionMutation", &fleet::retention::graphql::Mutation::component},
    Slot{"SessionsMutation", &sessions::graphql::SessionsMutation::component},
    Slot{"FilesMutation", &sessions::files::graphql::component},
    Slot{"WakeMutation", &sessions::wake::graphql::component},
    Slot{"SourcesMutation", &engine::sources::graphql::Mutation::component},
    Slot{"GithubConnectMutation", &engine::sources::graphql::registration::Mutation::component},
    Slot{"TrustMutation", &fleet::trust::graphql::component},
    Slot{"VpnMutation", &vpn::graphql::VpnMutation::component},
    Slot{"VpnRouteMutation", &vpn::graphql::VpnRouteMutation::component},
    Slot{"WebInterfaceMutation", &fleet::web_interfaces::graphql::Mutation::component},
};

// Only areas that offer a stream have a slot here, so the table is shorter than the other two and
// its positions do not line up with theirs.
constexpr std::array kSubscription{
    Slot{"BuildsSubscription", &fleet::builds::graphql::Subscription::component},
    Slot{"ChecksSubscription", &checks::graphql::Subscription::component},
    Slot{"EventsSubscription", &events::graphql::Subscription::component},
    Slot{"MetricsSubscription", &metrics::graphql::Subscription::component},
    Slot{"SessionsSubscription", &sessions::graphql::SessionsSubscription::component},
    Slot{"SourcesSubscription", &engine::sources::graphql::Subscription::component},
    Slot{"GithubConnectSubscription",
         &engine::sources::graphql::registration::Subscription::component},
    Slot{"VpnSubscription", &vpn::graphql::VpnSubscription::component},
};

// The root type itself. The components' fields were checked as they were
// merged; a test area's field beside another of the same name (in any letter
// case) stops the start as well.
void add_root(graphql::SchemaBuilder& builder, const char* name,
              std::vector<graphql::Field> fields) {
    // Holds the lower-case form of the names seen so far. Fields that test areas put straight into
    // the roots never went through merge, so this is where a clash between them and a component's
    // field comes to light.
    std::set<std::string> names;
    for (const graphql::Field& f : fields) {
        std::string folded = f.name;
        // Folds ASCII letters alone, independent of the locale: 'D' becomes 'D' - 'A' + 'a', which
        // is 'd', while digits and underscores stay as they are.
        for (char& c : folded) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        // The insert fails when the folded name is already there. With devices first and Devices
        // second, both fold to devices, and the message names Query.Devices: the root, then the
        // second field in its own spelling.
        if (!names.insert(std::move(folded)).second) {
            refuse(std::string("two areas declare the field ") + name + "." + f.name);
        }
    }
    graphql::Type type;
    type.kind = graphql::TypeKind::Object;
    type.name = name;
    // The fields are moved only after the loop has read their names. From here on the type owns
    // them, and the type in turn goes to the builder.
    type.fields = std::move(fields);
    builder.add(std::move(type));
}

}  // namespace

// The view refers to a constant array that lives as long as the program, so callers may keep the
// span. The same holds for the two functions below.
std::span<const Slot> query_slots() {
    return kQuery;
}
std::span<const Slot> mutation_slots() {
    return kMutation;
}
std::span<const Slot> subscription_slots() {
    return kSubscription;
}

// Both arguments are taken by value: the services are moved into the schema piece by piece, so a
// caller who still needs its handles passes a copy.
graphql::Schema build_schema(Dependencies dependencies, BuildOptions options) {
    graphql::SchemaBuilder builder;
    // Gathers the fields of all roots before any root type exists, since one area may add to
    // several roots and a root type is handed over complete.
    Roots roots;
    // Shared by every area that reads or writes a point in time.
    builder.add(scalars::date_time_type());
    // An empty list means the real hub. If areas are given, none of the hub's components are
    // merged, yet the limits, extensions and services below still apply to the schema.
    if (options.areas.empty()) {
        merge(builder, "Query", kQuery, roots.query);
        merge(builder, "Mutation", kMutation, roots.mutation);
        merge(builder, "Subscription", kSubscription, roots.subscription);
    }
    for (TestArea area : options.areas) {
        area(builder, roots);
    }
    // These run last in either case, so their fields stand after those already gathered in each
    // root.
    for (TestArea area : options.added) {
        area(builder, roots);
    }

    // Query is added without a check for emptiness because a GraphQL schema must have a query
    // root.
    add_root(builder, "Query", std::move(roots.query));
    builder.query("Query");
    // An object type without fields is not valid GraphQL, so a root nobody filled is left out
    // altogether. This happens when test areas supply queries alone. Subscription follows the same
    // rule below.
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
    // Suggestions in an error message would name existing fields close to a misspelled one, and so
    // tell a client part of what disabled introspection withholds. They stay off even when a test
    // switches introspection on.
    settings.suggestions = false;
    settings.introspection = options.introspection;
    builder.options(settings);
    // The loop keeps the returned list alive until it ends, so each factory can be moved out of
    // it. Adding them front to back keeps the order set in request_extensions.
    for (auto& factory : request_extensions()) {
        builder.extension(std::move(factory));
    }

    // The loaders share the pool and clock handles set below.
    const std::optional<pg::Pool> pool = dependencies.pool;
    // Copied because the original is moved into the data further down, while the device and check
    // loaders made after that still take a clock. It is null if the caller gave none.
    const clock::SharedClock clock = dependencies.clock;
    builder.data().set(std::move(dependencies.config));
    // Every API key's change windows, empty at start: a restart forgets them.
    builder.data().set(work::projects::forge::pace::KeyChanges{});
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
    // From here on a service that was not supplied gets no entry at all, rather than an empty
    // handle. Since data is found by its type, each type set here can stand for one service only.
    if (dependencies.bus) {
        builder.data().set(std::move(*dependencies.bus));
    }
    if (dependencies.metrics_feed) {
        builder.data().set(std::move(*dependencies.metrics_feed));
    }
    if (dependencies.build_updates) {
        builder.data().set(std::move(*dependencies.build_updates));
    }
    // The slot itself, a bucket or none: a hub that does not publish is no
    // missing service.
    builder.data().set(fleet::builds::publishing::ReleaseBucket{dependencies.release_bucket});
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
    if (dependencies.sources) {
        builder.data().set(std::move(*dependencies.sources));
    }
    // Tests the copy made above, since the member has been moved from by now. A schema built
    // without a pool has none of these loaders.
    if (pool) {
        fleet::devices::graphql::add_loaders(builder.data(), *pool, clock, options.loaders);
        fleet::checks::graphql::loaders::add_loaders(builder.data(), *pool, clock, options.loaders);
        fleet::checks::graphql::loaders::add_heartbeat_loaders(builder.data(), *pool,
                                                               options.loaders);
        fleet::notifications::graphql::add_last_deliveries(builder.data(), *pool, options.loaders);
    }

    // The build consumes the builder, so everything must have been added by now. It is also where
    // faults across types appear, such as two types of one name.
    auto schema = graphql::build(std::move(builder));
    if (!schema) {
        refuse(graphql::to_string(schema.error()));
    }
    // Reached with a schema in hand only, because refuse never returns.
    return std::move(*schema);
}

}  // namespace hub::schema
