/*
 * Serves the agent part of the GraphQL API: a query over the tool inventories and two mutations on
 * a device's agent enrolment. Both mutations start with open, do their work in the transaction it
 * returns and end with write_and_commit, so the change and its trail entry are committed together.
 * Resolvers answer with C++ objects tagged with a type name, and the field functions set up in
 * register_types read the values out of those objects. The tag, the registered name and the C++
 * type must therefore agree.
 */
#include "fleet/metrics/graphql/agents.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <span>
#include <typeindex>

#include "agent_core/wire.hpp"
#include "api_errors.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/devices/graphql/device.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/metrics/capabilities.hpp"
#include "fleet/metrics/graphql/live.hpp"
#include "fleet/metrics/ingest/enrolment.hpp"
#include "fleet/metrics/ingest/routes.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::metrics::graphql {

namespace {

namespace gql = ::graphql;
namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = agent_core::inventory;
using capabilities::DeviceCapabilities;
using capabilities::FoundTool;
using ingest::enrolment::AgentEnrolment;
using Resolved = std::expected<gql::Output, gql::Error>;
// The answer holds the code in clear: shared, so that it is never copied,
// and wiped when the response lets it go.
using HeldEnrolment = std::shared_ptr<const AgentEnrolment>;

// Makes a field whose value is picked from the parent object without waiting. V must be the very
// type a resolver put into Output::object under that type name, since the parent is read as a V.
// For the enrolment that is HeldEnrolment, the shared pointer, and not AgentEnrolment.
template <class V, class F>
gql::Field member(std::string name, gql::TypeRef type, F pick, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<V>());
    };
    return f;
}

// Records on the GraphQL type which C++ type stands behind it. Both components register the same
// types, each time with the same origins.
template <class T>
gql::Type with_origin(gql::Type t) {
    t.origin = std::type_index(typeid(T));
    return t;
}

// The names must match the enum values in register_types letter for letter. A value outside the
// enumerators comes out as FAILED too.
std::string_view reason_name(inv::Reason r) {
    switch (r) {
        case inv::Reason::TimedOut:
            return "TIMED_OUT";
        case inv::Reason::Exited:
            return "EXITED";
        case inv::Reason::NoVersion:
            return "NO_VERSION";
        case inv::Reason::Failed:
            return "FAILED";
    }
    return "FAILED";
}

// No items give an empty list, not null, as the type "[String!]!" demands.
gql::Output texts(const std::vector<std::string>& items) {
    std::vector<gql::Output> out;
    for (const auto& s : items) {
        out.emplace_back(s);
    }
    return gql::Output::list(std::move(out));
}

// The agent-metrics errors as the API shows them.
gql::Error ingest_error(ingest::Error e) {
    // The same message and code as in device_of. A caller gets one answer whether the device was
    // missing at the first read or was deleted before the mutation reached its row. The other
    // kinds are passed on as internal errors.
    if (e.kind == ingest::Error::Kind::NoDevice) {
        return api_errors::coded("No such device.", api_errors::ErrorCode::NotFound);
    }
    return api_errors::internal(std::move(e));
}

// Reads through the pool, outside the transaction that open begins later, so what comes back is
// the device as it was at that moment.
asio::awaitable<api_errors::Result<devices::Device>> device_of(const gql::ResolveContext& ctx,
                                                               DeviceId device) {
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto found = co_await devices::get(pool->get(), device);
    if (!found) {
        // Only a missing device is told to the caller as such; a failed read must not look like
        // one.
        if (found.error().kind == devices::Error::Kind::NotFound) {
            co_return std::unexpected(
                api_errors::coded("No such device.", api_errors::ErrorCode::NotFound));
        }
        co_return std::unexpected(api_errors::internal(std::move(found.error())));
    }
    co_return std::move(*found);
}

// Fills what the trail entries of both mutations have in common. The caller supplies the action,
// the change and the message; the id and the name come from the device that open read.
events::TrailEntry device_entry(const devices::Device& device, events::AuditAction action,
                                json::object change, std::string message) {
    events::TrailEntry e;
    e.action = action;
    e.target = events::AuditTarget::record(events::AuditTarget::Kind::Device, device.id);
    e.change = std::move(change);
    e.message = std::move(message);
    e.device = events::EventDevice{device.id, device.name};
    e.severity = events::Severity::Info;
    e.source = events::Source::Metrics;
    return e;
}

// Rights, the id, the device, the trail and the transaction, in that order.
struct Opened {
    // Read before the transaction began, so a later write inside it may still find the device
    // gone.
    devices::Device device;
    events::Trail writer;
    // Handed out uncommitted: a mutation that returns early with an error never reaches the
    // commit, and its writes do not take effect.
    pg::Transaction tx;
};

// Stops at the first step that fails. The rights come first, so a caller without them does not
// learn whether a device exists. The transaction comes last, so a refused or mistaken request does
// not begin one.
asio::awaitable<api_errors::Result<Opened>> open(const gql::ResolveContext& ctx) {
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    // An absent deviceId, or one that is not a string, becomes an empty text, and wanted decides
    // on it as on a given one. The view points into the request's arguments and is used only for
    // this call.
    const json::value* given = ctx.arg("deviceId");
    auto id = wanted(given != nullptr && given->is_string() ? std::string_view(given->get_string())
                                                            : std::string_view());
    if (!id) {
        co_return std::unexpected(std::move(id.error()));
    }
    auto device = co_await device_of(ctx, *id);
    if (!device) {
        co_return std::unexpected(std::move(device.error()));
    }
    auto writer = events::Trail::from_context(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    co_return Opened{std::move(*device), std::move(*writer), std::move(*tx)};
}

// Draws random bytes, makes the code from them, stores it in the transaction and commits it with
// the trail entry. The code is answered only after the commit, so a caller never holds one whose
// storing failed.
asio::awaitable<Resolved> enrol_agent(const gql::ResolveContext& ctx) {
    auto opened = co_await open(ctx);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto bytes = ingest::routes::random(agent_core::wire::EnrolmentCode::random_bytes);
    if (!bytes) {
        co_return std::unexpected(ingest_error(std::move(bytes.error())));
    }
    // The span has a fixed length, so the buffer must hold exactly random_bytes bytes. That is why
    // random is asked for the same constant above; the two have to change together.
    auto code = agent_core::wire::EnrolmentCode::from_random(
        std::span<std::uint8_t, agent_core::wire::EnrolmentCode::random_bytes>(
            bytes->bytes().data(), agent_core::wire::EnrolmentCode::random_bytes));
    // The trail's own time is used for the code as well, so the stored enrolment and the trail
    // speak of one instant.
    const ingest::Instant at = opened->writer.at();
    auto making = ingest::enrolment::make_code(opened->tx, opened->device.id, std::move(code), at);
    auto made = co_await std::move(making);
    if (!made) {
        co_return std::unexpected(ingest_error(std::move(made.error())));
    }
    // Only the expiry goes into the trail. The code must stay out of the change and the message,
    // since both are stored and the code is a credential.
    json::object change{
        {"agentEnrolment",
         json::object{{"expiresAt", agent_core::wire::times::serialize(made->expires_at)}}}};
    events::TrailEntry entry =
        device_entry(opened->device, events::AuditAction::Create, std::move(change),
                     fmt::format("Made an agent enrolment code for {}.", opened->device.name));
    // The writer is given away here and must not be used afterwards. The transaction stays in
    // opened, which lives in this coroutine's frame until the call is over.
    auto done =
        co_await events::write_and_commit(std::move(opened->writer), opened->tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    // The object placed in the answer is the shared pointer itself, which is why the fields of
    // AgentEnrolment are declared over HeldEnrolment.
    co_return gql::Output::object(HeldEnrolment(std::make_shared<AgentEnrolment>(std::move(*made))),
                                  "AgentEnrolment");
}

// Follows the same path as enrol_agent, but answers with the device instead of a code.
asio::awaitable<Resolved> revoke_agent_token(const gql::ResolveContext& ctx) {
    auto opened = co_await open(ctx);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto revoking = ingest::enrolment::revoke(opened->tx, opened->device.id);
    auto revoked = co_await std::move(revoking);
    if (!revoked) {
        co_return std::unexpected(ingest_error(std::move(revoked.error())));
    }
    // The result of revoke goes into the trail as it is. Any result other than an error counts as
    // success, so the entry is written and committed whatever the value says.
    json::object change{{"agent", json::object{{"tokenRevoked", *revoked}}}};
    events::TrailEntry entry =
        device_entry(opened->device, events::AuditAction::Delete, std::move(change),
                     fmt::format("Revoked the agent token of {}.", opened->device.name));
    auto done =
        co_await events::write_and_commit(std::move(opened->writer), opened->tx, std::move(entry));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    // The device as open read it, not read again after the revocation. It is moved out only here
    // because the trail entry above still needed its id and name.
    co_return devices::graphql::device_output(std::move(opened->device));
}

// Absent, null and non-string arguments all mean no filter. An empty string is still a string and
// is passed on as a filter value.
std::optional<std::string> text_arg(const gql::ResolveContext& ctx, std::string_view name) {
    const json::value* v = ctx.arg(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// Checks the rights before touching the database, then reads the inventories and the devices and
// joins them. There is no transaction around the two reads, so a device can change or go between
// them.
asio::awaitable<Resolved> list_capabilities(const gql::ResolveContext& ctx) {
    capabilities::CapabilityFilter filter{text_arg(ctx, "tool"), text_arg(ctx, "buildTarget")};
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto reading = capabilities::capabilities(pool->get(), std::move(filter));
    auto records = co_await std::move(reading);
    if (!records) {
        co_return std::unexpected(api_errors::internal(std::move(records.error())));
    }
    auto all = co_await devices::list(pool->get());
    if (!all) {
        co_return std::unexpected(api_errors::internal(std::move(all.error())));
    }
    std::vector<gql::Output> out;
    // The joined entries are moved into the answer in the order with_devices returns them; nothing
    // sorts them afterwards, so the order promised in the field's description has to come from
    // there.
    for (auto& entry : capabilities::with_devices(std::move(*records), std::move(*all))) {
        out.push_back(gql::Output::object(std::move(entry), "DeviceCapabilities"));
    }
    co_return gql::Output::list(std::move(out));
}

// Describes the types both components use. Type names are plain text here, in the root fields and
// in the resolvers' Output::object calls, so renaming one means changing it in all of these
// places.
void register_types(gql::SchemaBuilder& builder) {
    std::vector<gql::EnumValue> reasons{
        {"TIMED_OUT", "Its version probe ran past its time limit.", std::nullopt},
        {"EXITED", "It could not start, or exited with a failure.", std::nullopt},
        {"NO_VERSION", "It ran but printed no version the agent reads.", std::nullopt},
        {"FAILED", "A reason this hub does not know.", std::nullopt},
    };
    builder.add(with_origin<inv::Reason>(gql::enum_type(
        "NotUsableReason", "`NotUsableReason`: why a found tool is not usable, a fixed code.",
        std::move(reasons))));
    builder.add(with_origin<FoundTool>(gql::object_type(
        "Tool", "`Tool`: one tool the agent found.",
        {member<FoundTool>("name", "String!",
                           [](const FoundTool& t) { return gql::Output(t.name); }),
         member<FoundTool>("version", "String",
                           [](const FoundTool& t) {
                               // A tool without a version gives null, which the type "String"
                               // without an exclamation mark allows.
                               return t.version ? gql::Output(*t.version) : gql::Output(nullptr);
                           }),
         member<FoundTool>("usable", "Boolean!",
                           [](const FoundTool& t) { return gql::Output(t.usable); }),
         member<FoundTool>(
             "reason", "NotUsableReason",
             [](const FoundTool& t) {
                 // The enum value is answered by its name: a tool whose probe timed out gives
                 // "TIMED_OUT", and one without a reason gives null.
                 return t.reason ? gql::Output(reason_name(*t.reason)) : gql::Output(nullptr);
             },
             "Why the tool is not usable; `None` when it is.")})));
    builder.add(with_origin<DeviceCapabilities>(gql::object_type(
        "DeviceCapabilities", {},
        {member<DeviceCapabilities>(
             "device", "Device!",
             [](const DeviceCapabilities& d) { return devices::graphql::device_output(d.device); }),
         member<DeviceCapabilities>("architecture", "String!",
                                    [](const DeviceCapabilities& d) {
                                        return gql::Output(
                                            std::string(inv::as_str(d.capabilities.architecture)));
                                    }),
         member<DeviceCapabilities>("os", "String!",
                                    [](const DeviceCapabilities& d) {
                                        return gql::Output(
                                            std::string(inv::as_str(d.capabilities.os)));
                                    }),
         member<DeviceCapabilities>(
             "osVersion", "String!",
             [](const DeviceCapabilities& d) { return gql::Output(d.capabilities.os_version); }),
         member<DeviceCapabilities>("tools", "[Tool!]!",
                                    [](const DeviceCapabilities& d) {
                                        // The stored tools are turned into FoundTool one by one,
                                        // because the fields of "Tool" read that type and not the
                                        // inventory's own. An agent that found no tools gives an
                                        // empty list.
                                        std::vector<gql::Output> out;
                                        for (const auto& t : d.capabilities.tools) {
                                            out.push_back(gql::Output::object(
                                                capabilities::found(t), "Tool"));
                                        }
                                        return gql::Output::list(std::move(out));
                                    }),
         member<DeviceCapabilities>(
             "buildTargets", "[String!]!",
             [](const DeviceCapabilities& d) { return texts(d.capabilities.build_targets); }),
         member<DeviceCapabilities>("foundAt", "DateTime!", [](const DeviceCapabilities& d) {
             return gql::Output(scalars::date_time_text(d.capabilities.found_at));
         })})));
    builder.add(with_origin<HeldEnrolment>(gql::object_type(
        "AgentEnrolment", {},
        {member<HeldEnrolment>("code", "String!",
                               [](const HeldEnrolment& e) { return gql::Output(e->code.view()); }),
         member<HeldEnrolment>("expiresAt", "DateTime!", [](const HeldEnrolment& e) {
             return gql::Output(scalars::date_time_text(e->expires_at));
         })})));
}

// Root fields get an asynchronous resolver, unlike those made by member, because they wait for the
// database.
gql::Field root_field(std::string name, std::string type, std::string description,
                      std::vector<gql::InputValue> args, gql::AsyncResolver resolve) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.args = std::move(args);
    f.resolve_async = std::move(resolve);
    return f;
}

// The type is GraphQL notation: "ID!" makes deviceId required, while "String" lets the
// capabilities filters be left out, which text_arg then reads as no filter.
gql::InputValue argument(std::string name, std::string type) {
    return gql::InputValue{std::move(name), gql::TypeRef(std::move(type)), std::nullopt, {}};
}

}  // namespace

void AgentsQuery::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    fields.push_back(root_field(
        "capabilities", "[DeviceCapabilities!]!",
        "The tool inventory of each device whose agent sent one, in device-name order; `tool` "
        "keeps the devices where that tool is usable, `buildTarget` those with that build "
        "target.",
        {argument("tool", "String"), argument("buildTarget", "String")}, list_capabilities));
}

// Registers the types itself instead of relying on the query component, so a type added to
// register_types reaches the builder from both.
void AgentsMutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    // The 15 minutes are only words here. The expiry itself comes from make_code, so a change of
    // the lifetime there has to be carried into this text by hand.
    fields.push_back(root_field(
        "enrolAgent", "AgentEnrolment!",
        "A one-use code that enrols an agent for the device within 15 minutes; the device's "
        "earlier codes that are not yet used stop working. Open to an operator sign-in or a "
        "browser session only.",
        {argument("deviceId", "ID!")}, enrol_agent));
    fields.push_back(root_field(
        "revokeAgentToken", "Device!",
        "Ends the device's agent token and its codes; the next push or renewal with that token "
        "is refused. The device's metrics source stays `AGENT`.",
        {argument("deviceId", "ID!")}, revoke_agent_token));
}

}  // namespace hub::fleet::metrics::graphql
