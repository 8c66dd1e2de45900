/*
 * Turns signals from the event bus into the two live event objects and describes those objects to
 * the schema. A signal first passes a filter that gives an event or nothing, and the awaiting
 * functions hand that filter to `events::next_kept`. `output` then wraps the kept event under its
 * schema name, and the field resolvers read the same struct back through `parent_as`. The struct,
 * the name in `output` and the registered type therefore have to change together.
 */
#include "fleet/checks/graphql/live.hpp"

#include <typeindex>
#include <utility>

#include "fleet/checks/graphql/heartbeat.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::checks::graphql::live {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

}  // namespace

// An unset id accepts any value. With `check` set to A and `device` unset, a heartbeat of A passes
// whatever its device is; with `device` also set to E, a heartbeat of A on device D gives nothing.
std::optional<HeartbeatAdded> heartbeat_added(const events::Signal& signal,
                                              const std::optional<CheckId>& check,
                                              const std::optional<DeviceId>& device) {
    const auto* beat = std::get_if<events::Signal::Heartbeat>(&signal.kind);
    if (beat == nullptr) {
        return std::nullopt;
    }
    if (check && *check != beat->check) {
        return std::nullopt;
    }
    if (device && *device != beat->device) {
        return std::nullopt;
    }
    return HeartbeatAdded{beat->check.to_string(), beat->device.to_string(), beat->heartbeat};
}

// Matches by device alone. The kind is tested first because `change` is null for other signals and
// is dereferenced below.
std::optional<DeviceStatusChange> device_status_change(const events::Signal& signal,
                                                       const std::optional<DeviceId>& device) {
    const auto* change = std::get_if<events::Signal::DeviceStatus>(&signal.kind);
    if (change == nullptr) {
        return std::nullopt;
    }
    if (device && *device != change->device) {
        return std::nullopt;
    }
    return DeviceStatusChange{change->device.to_string(), change->status, change->at};
}

asio::awaitable<std::optional<HeartbeatAdded>> next_heartbeat(events::Receiver& receiver,
                                                              std::optional<CheckId> check,
                                                              std::optional<DeviceId> device) {
    // The lambda refers to `check` and `device`, which are by-value parameters and so live in the
    // coroutine frame until the wait ends. `receiver` is a reference, so the caller must keep it
    // alive that long.
    co_return co_await events::next_kept(
        receiver, [&](const events::Signal& s) { return heartbeat_added(s, check, device); });
}

asio::awaitable<std::optional<DeviceStatusChange>> next_status_change(
    events::Receiver& receiver, std::optional<DeviceId> device) {
    co_return co_await events::next_kept(
        receiver, [&](const events::Signal& s) { return device_status_change(s, device); });
}

// The name must equal the one given to `object_type` in `register_types`.
gql::Output output(HeartbeatAdded event) {
    return gql::Output::object(std::move(event), "HeartbeatAdded");
}

gql::Output output(DeviceStatusChange event) {
    return gql::Output::object(std::move(event), "DeviceStatusChange");
}

void register_types(gql::SchemaBuilder& builder) {
    gql::Field check = gql::field("checkId", "ID!");
    // Relies on the parent being a `HeartbeatAdded`, as `output` makes it; the result of
    // `parent_as` is dereferenced without a test.
    check.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(c.parent_as<HeartbeatAdded>()->check_id);
    };
    gql::Field device = gql::field("deviceId", "ID!");
    device.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(c.parent_as<HeartbeatAdded>()->device_id);
    };
    gql::Field beat = gql::field("heartbeat", "Heartbeat!");
    beat.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return heartbeat::heartbeat_output(c.parent_as<HeartbeatAdded>()->heartbeat);
    };
    gql::Type added = gql::object_type("HeartbeatAdded", {},
                                       {std::move(check), std::move(device), std::move(beat)});
    // Ties the schema type to its C++ struct. It has to be set before the move into the builder on
    // the next line.
    added.origin = std::type_index(typeid(HeartbeatAdded));
    builder.add(std::move(added));

    gql::Field changed_device = gql::field("deviceId", "ID!");
    changed_device.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(c.parent_as<DeviceStatusChange>()->device_id);
    };
    gql::Field status = gql::field("status", "Status!");
    // The status leaves as its GraphQL name, not as the C++ enum value.
    status.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(status::graphql_name(c.parent_as<DeviceStatusChange>()->status));
    };
    gql::Field at = gql::field("at", "DateTime!");
    at.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(scalars::date_time_text(c.parent_as<DeviceStatusChange>()->at));
    };
    gql::Type change = gql::object_type(
        "DeviceStatusChange", {}, {std::move(changed_device), std::move(status), std::move(at)});
    change.origin = std::type_index(typeid(DeviceStatusChange));
    builder.add(std::move(change));
}

}  // namespace hub::fleet::checks::graphql::live
