/*
 * Defines the API's `Check` and `CheckDefaults` objects and the resolvers behind their fields.
 * check_output wraps a record as the parent object, and each `Check` resolver takes that record
 * back out with parent_as, either to read a setting directly or to look something up by its id.
 * The resolvers that await follow one course: copy the id, fetch a pool or loader from the schema,
 * await the answer, then map a failure to a GraphQL error and an empty answer to whatever the
 * field's type allows. register_types ties names, types and resolvers together.
 */
#include "fleet/checks/graphql/check.hpp"

#include <limits>
#include <typeindex>
#include <utility>

#include "api_errors.hpp"
#include "clock.hpp"
#include "fleet/checks/checks.hpp"
#include "fleet/checks/graphql/config_view.hpp"
#include "fleet/checks/graphql/enums.hpp"
#include "fleet/checks/graphql/error.hpp"
#include "fleet/checks/graphql/heartbeat.hpp"
#include "fleet/checks/graphql/heartbeat_loaders.hpp"
#include "fleet/checks/graphql/loaders.hpp"
#include "fleet/checks/store.hpp"
#include "fleet/devices/graphql/device.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/notifications/graphql/objects.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"

namespace hub::fleet::checks::graphql::check {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;
using Resolved = std::expected<gql::Output, gql::Error>;
using model::capped;

// Makes a field that is answered from the record alone, without waiting. `pick` is copied into the
// resolver and gets the parent untested, so the field belongs only on objects made by
// check_output.
template <class F>
gql::Field plain(std::string name, gql::TypeRef type, F pick, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<model::Check>());
    };
    return f;
}

asio::awaitable<Resolved> device_field(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<model::Check>()->device_id;
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto device = co_await devices::store::get(pool->get(), id);
    // No failure is turned into null here, because the field is `Device!`.
    if (!device) {
        co_return std::unexpected(error::from_devices(device.error()));
    }
    co_return devices::graphql::device_output(std::move(*device));
}

asio::awaitable<Resolved> parent_field(const gql::ResolveContext& ctx) {
    const std::optional<CheckId> parent = ctx.parent_as<model::Check>()->parent_id;
    // A check outside any group is answered without touching the database.
    if (!parent) {
        co_return gql::Output(nullptr);
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto group = co_await checks::get(pool->get(), *parent);
    if (!group) {
        // The group may be gone by the time it is read; that counts as having no parent and not as
        // a failure.
        if (group.error().kind == Error::Kind::NotFound) {
            co_return gql::Output(nullptr);
        }
        co_return std::unexpected(error::to_graphql(group.error()));
    }
    co_return check_output(std::move(*group));
}

asio::awaitable<Resolved> status_field(const gql::ResolveContext& ctx) {
    const CheckId id = ctx.parent_as<model::Check>()->id;
    auto loader = api_errors::schema_dependency<loaders::CheckStatuses>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(error::from_shared(answer.error()));
    }
    // The field is `Status!`, so a check for which the loader has no status is shown as Unknown
    // and not as null.
    co_return gql::Output(
        ::hub::status::graphql_name(answer->value_or(::hub::status::Status::Unknown)));
}

asio::awaitable<Resolved> notifications_field(const gql::ResolveContext& ctx) {
    const CheckId id = ctx.parent_as<model::Check>()->id;
    auto loader = api_errors::schema_dependency<loaders::NotificationChoices>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(api_errors::internal(answer.error()));
    }
    // A check with no stored choices keeps this default-constructed value, since
    // `CheckNotifications!` does not allow null.
    notifications::CheckNotifications choices;
    if (*answer) {
        choices = std::move(**answer);
    }
    co_return notifications::graphql::check_notifications_output(std::move(choices));
}

asio::awaitable<Resolved> uptime_field(const gql::ResolveContext& ctx) {
    const CheckId id = ctx.parent_as<model::Check>()->id;
    const json::value* arg = ctx.arg("window");
    std::optional<uptime::UptimeWindow> window;
    if (arg != nullptr && arg->is_string()) {
        window = uptime::from_graphql_name(arg->get_string());
    }
    // A missing argument, a non-string and an unknown window name all end in this one error.
    if (!window) {
        co_return std::unexpected(ctx.error("Expected a value of type \"UptimeWindow\"."));
    }
    auto loader = api_errors::schema_dependency<loaders::CheckUptimes>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    // The window is part of the key, so one query may ask for several windows of the same check
    // under aliases without their answers mixing.
    auto answer = co_await loader->get().load(loaders::UptimeKey{id, *window});
    if (!answer) {
        co_return std::unexpected(error::from_shared(answer.error()));
    }
    // Null says there is no figure for the window, which is different from an uptime of 0.
    if (!*answer) {
        co_return gql::Output(nullptr);
    }
    co_return gql::Output(**answer);
}

asio::awaitable<Resolved> last_heartbeat_field(const gql::ResolveContext& ctx) {
    const CheckId id = ctx.parent_as<model::Check>()->id;
    auto loader = api_errors::schema_dependency<loaders::LastHeartbeats>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(error::from_shared(answer.error()));
    }
    // A check without a heartbeat answers null, as the nullable `Heartbeat` allows.
    if (!*answer) {
        co_return gql::Output(nullptr);
    }
    co_return heartbeat::heartbeat_output(std::move(**answer));
}

asio::awaitable<Resolved> heartbeats_field(const gql::ResolveContext& ctx) {
    const CheckId id = ctx.parent_as<model::Check>()->id;
    // Stands when `first` is null or not an integer; the schema declares the same constant as the
    // argument's default.
    std::int32_t first = heartbeat::kDefaultFirst;
    if (const json::value* v = ctx.arg("first"); v != nullptr && v->is_int64()) {
        const std::int64_t n = v->get_int64();
        // Clamped before narrowing so that the sign survives for paging to judge: 3000000000
        // becomes 2147483647, where a bare cast would wrap it to -1294967296.
        first = n < std::numeric_limits<std::int32_t>::min()
                    ? std::numeric_limits<std::int32_t>::min()
                : n > std::numeric_limits<std::int32_t>::max()
                    ? std::numeric_limits<std::int32_t>::max()
                    : static_cast<std::int32_t>(n);
    }
    std::optional<std::string> after;
    if (const json::value* v = ctx.arg("after"); v != nullptr && v->is_string()) {
        after = std::string(v->get_string());
    }
    // Checks both arguments before the loader is asked, so a bad page size or cursor costs no
    // read.
    auto page = heartbeat::paging(first, after);
    if (!page) {
        co_return std::unexpected(api_errors::invalid(page.error()));
    }
    auto loader = api_errors::schema_dependency<loaders::HeartbeatPages>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    // Asks for one row more than the page holds, so that the extra row can show that another page
    // follows: a size of 50 loads up to 51 rows. At the largest uint32 the addition would wrap to
    // 0, so there the size is used unchanged.
    const std::uint32_t limit =
        page->size == std::numeric_limits<std::uint32_t>::max() ? page->size : page->size + 1;
    store::heartbeats::PageKey key{id, limit, page->after};
    auto answer = co_await loader->get().load(std::move(key));
    if (!answer) {
        co_return std::unexpected(error::from_shared(answer.error()));
    }
    // No rows for this check gives an empty connection, not null. connection gets the page size
    // without the extra row.
    std::vector<model::Heartbeat> beats;
    if (*answer) {
        beats = std::move(**answer);
    }
    co_return heartbeat::connection_output(heartbeat::connection(std::move(beats), page->size));
}

// The model function is a template argument, so each instance is a plain function that can be
// assigned to `resolve`, with nothing to capture. A figure the model does not give is answered
// with null.
template <auto Figure>
Resolved days_left(const gql::ResolveContext& ctx) {
    auto shared = api_errors::schema_dependency<clock::SharedClock>(ctx);
    if (!shared) {
        return std::unexpected(std::move(shared.error()));
    }
    const clock::SharedClock& clock = shared->get();
    // The schema can hold a clock pointer that is itself null. That is reported like a missing
    // dependency instead of being dereferenced.
    if (!clock) {
        return std::unexpected(api_errors::internal(
            api_errors::UnregisteredDependency("the shared clock is not set")));
    }
    auto days = Figure(*ctx.parent_as<model::Check>(), clock->now());
    if (!days) {
        return gql::Output(nullptr);
    }
    return gql::Output(int(*days));
}

// Sits on `Device`, so the parent here is a device record and not a check.
asio::awaitable<Resolved> device_checks(const gql::ResolveContext& ctx) {
    const DeviceId id = ctx.parent_as<devices::Device>()->id;
    auto loader = api_errors::schema_dependency<loaders::ChecksOf>(ctx);
    if (!loader) {
        co_return std::unexpected(std::move(loader.error()));
    }
    auto answer = co_await loader->get().load(id);
    if (!answer) {
        co_return std::unexpected(error::from_shared(answer.error()));
    }
    // A device without checks gives an empty list, since `[Check!]!` does not allow null. The
    // loader's order is kept.
    std::vector<gql::Output> out;
    if (*answer) {
        for (model::Check& c : **answer) {
            out.push_back(check_output(std::move(c)));
        }
    }
    co_return gql::Output::list(std::move(out));
}

gql::Type defaults_type() {
    using D = model::CheckDefaults;
    // Builds one `Int!` field from a function that picks a number out of the defaults. GraphQL's
    // Int is a signed 32-bit number, so what `pick` returns has to fit in one.
    auto number = [](std::string name, auto pick) {
        gql::Field f = gql::field(std::move(name), "Int!");
        f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
            return gql::Output(int(pick(*c.parent_as<D>())));
        };
        return f;
    };
    gql::Type t = gql::object_type(
        "CheckDefaults", {},
        {number("intervalSeconds", [](const D& d) { return capped(d.intervalSeconds); }),
         number("retries", [](const D& d) { return std::int32_t(d.retries); }),
         number("retryIntervalSeconds", [](const D& d) { return capped(d.retryIntervalSeconds); }),
         number("degradedThresholdMs", [](const D& d) { return capped(d.degradedThresholdMs); })});
    // Ties the name to the C++ type, so that registering it again is taken as the same type and
    // not as a clash.
    t.origin = std::type_index(typeid(D));
    return t;
}

}  // namespace

// The record moves into the output and becomes the parent of every `Check` resolver. The type name
// must match the one given in register_types.
gql::Output check_output(model::Check check) {
    return gql::Output::object(std::move(check), "Check");
}

gql::Output defaults_output(model::CheckDefaults defaults) {
    return gql::Output::object(defaults, "CheckDefaults");
}

// Meant for the `Device` type alone, because its resolver casts the parent to a device.
gql::Field device_checks_field() {
    gql::Field f = gql::field("checks", "[Check!]!");
    f.resolve_async = device_checks;
    return f;
}

void register_types(gql::SchemaBuilder& builder) {
    // Fields name their types by string, so the types must reach the builder separately. `Device`
    // is left out on purpose: it registers this function's types itself, and calling back would
    // run in a circle.
    builder.add(enums::type<enums::CheckKind>());
    heartbeat::register_types(builder);
    config_view::register_types(builder);
    notifications::graphql::register_types(builder);
    builder.add(defaults_type());

    // Fields with a resolver, arguments or a description of their own are built first and moved
    // into the list further down.
    gql::Field device = gql::field("device", "Device!");
    device.resolve_async = device_field;
    gql::Field parent = gql::field("parent", "Check");
    parent.resolve_async = parent_field;
    gql::Field config = gql::field("config", "CheckConfig!");
    // Works from the record in hand without a read; a push path or a group's children are fetched
    // only if the query selects them.
    config.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return config_view::of(*c.parent_as<model::Check>());
    };
    gql::Field shown =
        gql::field("status", "Status!",
                   "The status shown: pause, groups, maintenance and the device's manual flag "
                   "applied.");
    shown.resolve_async = status_field;
    gql::Field last = gql::field("lastHeartbeat", "Heartbeat");
    last.resolve_async = last_heartbeat_field;
    gql::Field certificate =
        gql::field("certificateDaysLeft", "Int",
                   "Days until the TLS certificate expires. Only TLS and HTTPS checks.");
    // Both days-left fields share one resolver template and differ only in the model function they
    // name.
    certificate.resolve = days_left<&model::certificate_days_left>;
    gql::Field domain = gql::field("domainDaysLeft", "Int",
                                   "`DOMAIN_EXPIRY` only: whole days until the registration "
                                   "expires, from the last expiry\ndate the registry gave.");
    domain.resolve = days_left<&model::domain_days_left>;
    gql::Field beats = gql::field("heartbeats", "HeartbeatConnection!");
    beats.args = {{"first", "Int", json::value(heartbeat::kDefaultFirst), {}},
                  {"after", "String", std::nullopt, {}}};
    beats.resolve_async = heartbeats_field;
    gql::Field choices =
        gql::field("notifications", "CheckNotifications!",
                   "The channels this check notifies and how often it repeats a Down.");
    choices.resolve_async = notifications_field;
    gql::Field ratio = gql::field("uptime", "Float");
    // Non-null and without a default, so the client has to name a window.
    ratio.args = {{"window", "UptimeWindow!", std::nullopt, {}}};
    ratio.resolve_async = uptime_field;

    using C = model::Check;
    // The order of these calls is the order of the fields in the type. The fields built above are
    // moved in, so each may be used only once.
    std::vector<gql::Field> fields;
    fields.push_back(plain("id", "ID!", [](const C& c) { return gql::Output(c.id.to_string()); }));
    fields.push_back(std::move(device));
    fields.push_back(std::move(parent));
    fields.push_back(plain("type", "CheckType!", [](const C& c) {
        return gql::Output(enums::api_name<enums::CheckKind>(c.type()));
    }));
    fields.push_back(plain("name", "String!", [](const C& c) { return gql::Output(c.name); }));
    // The second and millisecond settings go through `capped` before they become an Int; `retries`
    // is converted directly.
    fields.push_back(plain("intervalSeconds", "Int!", [](const C& c) {
        return gql::Output(int(capped(c.interval_seconds)));
    }));
    fields.push_back(
        plain("retries", "Int!", [](const C& c) { return gql::Output(int(c.retries)); }));
    fields.push_back(plain("retryIntervalSeconds", "Int!", [](const C& c) {
        return gql::Output(int(capped(c.retry_interval_seconds)));
    }));
    fields.push_back(plain("degradedThresholdMs", "Int!", [](const C& c) {
        return gql::Output(int(capped(c.degraded_threshold_ms)));
    }));
    fields.push_back(plain("invert", "Boolean!", [](const C& c) { return gql::Output(c.invert); }));
    fields.push_back(plain("paused", "Boolean!", [](const C& c) { return gql::Output(c.paused); }));
    fields.push_back(std::move(config));
    fields.push_back(std::move(shown));
    fields.push_back(std::move(last));
    fields.push_back(std::move(certificate));
    fields.push_back(std::move(domain));
    fields.push_back(std::move(choices));
    fields.push_back(std::move(beats));
    fields.push_back(std::move(ratio));
    gql::Type check = gql::object_type("Check", {}, std::move(fields));
    check.origin = std::type_index(typeid(model::Check));
    builder.add(std::move(check));
}

}  // namespace hub::fleet::checks::graphql::check
