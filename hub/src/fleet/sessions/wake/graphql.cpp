#include "fleet/sessions/wake/graphql.hpp"

#include <boost/json/object.hpp>

#include "clock.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/process_log.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"

namespace hub::fleet::sessions::wake::graphql {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
using api_errors::ErrorCode;
using K = Error::Kind;
using LinkKind = ssh::link::Error::Kind;
using Resolved = std::expected<gql::Output, gql::Error>;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::wake"};

// The operator's own settings to fix: CONFLICT; the device or the network
// not answering: UNAVAILABLE; the hub's records: none.
std::optional<ErrorCode> link_code(LinkKind kind) {
    switch (kind) {
        case LinkKind::SshOff:
        case LinkKind::NoHostKey:
        case LinkKind::RefusedTarget:
        case LinkKind::HostKeyChanged:
        case LinkKind::NoCredential:
        case LinkKind::CredentialForOtherHost:
        case LinkKind::CredentialRefused:
        case LinkKind::UnreadableKey:
            return ErrorCode::Conflict;
        case LinkKind::Unresolved:
        case LinkKind::UnresolvedInTime:
        case LinkKind::Unreachable:
        case LinkKind::Timeout:
        case LinkKind::NoKeyExchange:
        case LinkKind::Lost:
        case LinkKind::CommandRefused:
        case LinkKind::TimeLimit:
            return ErrorCode::Unavailable;
        case LinkKind::Trust:
        case LinkKind::Credentials:
            break;
    }
    return std::nullopt;
}

std::optional<ErrorCode> code_of(const Error& e) {
    switch (e.kind) {
        case K::NotFound:
            return ErrorCode::NotFound;
        case K::NoMacAddress:
        case K::NoRelay:
        case K::RelayIsDevice:
            return ErrorCode::Conflict;
        case K::Link:
            return link_code(std::get<ssh::link::Error>(e.source).kind);
        case K::NotSent:
            return ErrorCode::Unavailable;
        case K::Devices:
        case K::Events:
        case K::Database:
            break;
    }
    return std::nullopt;
}

json::value result(const WakeSent& sent) {
    return json::object{{"sentAt", scalars::date_time_text(sent.sent_at)},
                        {"relayName", sent.relay_name}};
}

asio::awaitable<std::expected<void, Error>> write_audit(pg::Pool pool, events::NewAudit entry) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error{K::Database, std::move(tx.error())});
    }
    auto audited = co_await events::audit(*tx, entry);
    if (!audited) {
        co_return std::unexpected(Error{K::Events, std::move(audited.error())});
    }
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return std::unexpected(Error{K::Database, std::move(committed.error())});
    }
    co_return std::expected<void, Error>{};
}

template <class T>
std::expected<T, gql::Error> service(const gql::ResolveContext& ctx) {
    auto found = api_errors::schema_dependency<T>(ctx);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    return found->get();
}

asio::awaitable<Resolved> wake_device(const gql::ResolveContext& ctx) {
    const json::value* given = ctx.arg("deviceId");
    if (given == nullptr || !given->is_string()) {
        co_return std::unexpected(
            api_errors::internal(std::string("the device id cannot be read")));
    }
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto id = devices::DeviceId::parse(std::string_view(given->get_string()));
    if (!id) {
        co_return std::unexpected(api_errors::invalid(
            {api_errors::FieldError::make("deviceId", "That device id is not valid.")}));
    }
    auto op = service<events::Operator>(ctx);
    auto client = service<events::ClientAddr>(ctx);
    auto clock = service<clock::SharedClock>(ctx);
    auto pool = service<pg::Pool>(ctx);
    auto vault = service<std::shared_ptr<const credentials::vault::Vault>>(ctx);
    auto policy = service<targets::AddressPolicy>(ctx);
    auto bus = service<events::Bus>(ctx);
    for (const gql::Error* missing :
         {op ? nullptr : &op.error(), client ? nullptr : &client.error(),
          clock ? nullptr : &clock.error(), pool ? nullptr : &pool.error(),
          vault ? nullptr : &vault.error(), policy ? nullptr : &policy.error(),
          bus ? nullptr : &bus.error()}) {
        if (missing != nullptr) {
            co_return std::unexpected(*missing);
        }
    }
    if (!*clock || !*vault) {
        co_return std::unexpected(api_errors::internal(
            api_errors::UnregisteredDependency("the clock or vault is empty")));
    }
    // One reading: the result's sentAt and the audit time.
    const events::Instant at = (*clock)->now();
    Outcome outcome = co_await wake(*pool, *vault, *policy, *bus, *id, at, op->actor.kind);
    if (!outcome && outcome.error().kind == K::NotFound) {
        co_return std::unexpected(to_graphql(outcome.error()));
    }
    events::NewAudit entry{*op,
                           at,
                           client->address,
                           events::AuditAction::Wake,
                           events::AuditTarget::record(events::AuditTarget::Kind::Device, *id),
                           audit_change(outcome)};
    auto audited = co_await write_audit(*pool, std::move(entry));
    if (!audited) {
        const std::string device = id->to_string();
        const std::string why = describe(audited.error());
        logger.error("the audit entry of a Wake-on-LAN could not be written",
                     {{"device", device}, {"error", why}});
        // A packet that went out is told as sent: an internal error would
        // have the operator send another for nothing.
        if (!outcome) {
            co_return std::unexpected(to_graphql(audited.error()));
        }
    }
    if (!outcome) {
        co_return std::unexpected(to_graphql(outcome.error()));
    }
    co_return gql::Output(result(*outcome));
}

}  // namespace

api_errors::ApiError to_graphql(const Error& error) {
    if (error.kind == K::NotFound) {
        return api_errors::coded(
            "No such device " + std::get<devices::DeviceId>(error.source).to_string() + ".",
            ErrorCode::NotFound);
    }
    if (const auto code = code_of(error)) {
        return api_errors::coded(sentence(error), *code);
    }
    return api_errors::internal(describe(error));
}

json::value audit_change(const Outcome& outcome) {
    if (outcome) {
        return json::object{{"relayId", outcome->relay_id.to_string()},
                            {"relayName", outcome->relay_name}};
    }
    return json::object{{"sent", false}, {"reason", sentence(outcome.error())}};
}

void component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    builder.add(gql::object_type(
        "WakeResult", "", {gql::field("sentAt", "DateTime!"), gql::field("relayName", "String!")}));
    gql::Field wake_field = gql::field(
        "wakeDevice", "WakeResult!",
        "Sends a Wake-on-LAN packet for the device from its site's wake relay, and writes the "
        "audit entry `device.wake` for the attempt on a known device, sent or not.");
    wake_field.args = {{"deviceId", "ID!", std::nullopt, {}}};
    wake_field.resolve_async = wake_device;
    fields.push_back(std::move(wake_field));
}

}  // namespace hub::fleet::sessions::wake::graphql
