/*
 * Shared steps for the GraphQL changes to the VPN. broker_of and roster fetch the configured
 * broker and the last node list from the schema context, and broker_error turns a failed broker
 * call into the API error a client sees. key_made, node_changed and route_approved describe a
 * finished change as a trail entry, which write then stores in a transaction of its own. Failures
 * come back as ApiError values, so a resolver can pass them straight on.
 */
#include "fleet/vpn/graphql/change.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <chrono>

#include "fleet/events/process_log.hpp"
#include "fleet/vpn/feed.hpp"
#include "scalars.hpp"
#include "text.hpp"

namespace hub::fleet::vpn::graphql::change {

namespace {

namespace bj = boost::json;
using api_errors::ErrorCode;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::vpn::graphql"};
constexpr std::size_t kNameLimit = 63;

constexpr std::string_view kNotInstalled =
    "The broker is not installed on the VPS (see \"Installing the broker\" in the VPN section "
    "of the hub's README).";
constexpr std::string_view kNoAnswer =
    "The broker did not answer; it may be busy checking its nodes. Try again in a minute.";
constexpr std::string_view kUntrusted =
    "The hub does not use the broker's socket: another user owns it or can reach it. See the "
    "hub's log.";
constexpr std::string_view kBusy =
    "The broker is busy with another request. Try again in a minute.";

// RFC 3339 in UTC with whole seconds and the letter Z.
std::string zulu(model::Instant t) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so the rest after taking off the day is
    // never negative. 10:15:30.9 prints as 10:15:30Z.
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day d(day);
    const hh_mm_ss time(secs - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Fixes what the VPN entries have in common: target, severity and source. Callers supply only the
// message, the action and the change object.
events::TrailEntry entry(std::string message, events::AuditAction action, bj::object change) {
    events::TrailEntry e;
    e.message = std::move(message);
    e.change = std::move(change);
    e.target = events::AuditTarget::vpn();
    e.severity = events::Severity::Info;
    e.source = events::Source::Vpn;
    e.action = action;
    return e;
}

// Blames the named input field for the refusal. With no field to blame, the client's input cannot
// be at fault, so the refusal becomes an internal error and the message is not used.
api_errors::ApiError input(const Error& error, std::optional<std::string_view> blamed,
                           std::string message) {
    if (!blamed) {
        return api_errors::internal(error);
    }
    return api_errors::invalid({api_errors::FieldError::make(*blamed, message)});
}

}  // namespace

// The parameters are taken by value because a coroutine's frame then owns them across each
// co_await; references could dangle by the time it resumes.
asio::awaitable<api_errors::Result<void>> write(pg::Pool pool, events::Trail trail,
                                                events::TrailEntry entry) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(api_errors::internal(tx.error()));
    }
    auto writing = events::Trail::write(std::move(trail), *tx, std::move(entry));
    auto written = co_await std::move(writing);
    if (!written) {
        co_return std::unexpected(api_errors::internal(written.error()));
    }
    // Commit needs the result of the write, so it can only follow it. Success is reported only
    // once the commit has gone through; any earlier failure returns without committing.
    auto committed = co_await events::commit(*tx, *written);
    if (!committed) {
        co_return std::unexpected(api_errors::internal(committed.error()));
    }
    co_return api_errors::Result<void>{};
}

// The log gets the fault code and the client gets the message, so the warning tells apart causes
// that share one text, such as a timeout and a lost connection.
api_errors::ApiError unavailable(const Error& error, std::string_view message) {
    logger.warn("VPN broker call failed", {{"fault", fault(error)}});
    return api_errors::coded(message, ErrorCode::Unavailable);
}

// Sorts errors by what the client can do: Unavailable for a broker that cannot be used now,
// Conflict for a limit that is reached, and a field error for refused input. Kinds from outside
// the broker client, such as Database, end as internal errors.
api_errors::ApiError broker_error(const Error& error, std::optional<std::string_view> blamed) {
    using K = Error::Kind;
    switch (error.kind) {
        case K::NotInstalled:
            return unavailable(error, kNotInstalled);
        case K::BrokerUnreadable:
        case K::BrokerTimedOut:
        case K::BrokerConnection:
            return unavailable(error, kNoAnswer);
        case K::BrokerUntrusted:
            return unavailable(error, kUntrusted);
        case K::BrokerBusy:
            return unavailable(error, kBusy);
        case K::BrokerRefused:
            switch (error.refusal) {
                case Refusal::BadRequest:
                    return input(error, blamed, "The broker refused the request.");
                case Refusal::UnknownSite:
                    return input(error, blamed, "This site or its tag is not in the VPN policy.");
                case Refusal::RateLimited:
                    // A limit does not depend on the values sent, so no field is blamed, even when
                    // the caller names one.
                    return api_errors::coded(
                        "The broker allows 3 keys and 3 registrations in 24 hours. Try again "
                        "later.",
                        ErrorCode::Conflict);
                case Refusal::NodeLimit:
                    return api_errors::coded(
                        "The VPN is at its node limit (max_nodes in /etc/pelko/broker.conf).",
                        ErrorCode::Conflict);
                case Refusal::NotAllowed:
                    // The detail is the broker's own text; read_envelope has already cleaned it
                    // and limited its length, so it can go into the message.
                    return input(error, blamed,
                                 "The broker does not allow this: " + error.detail + ".");
                case Refusal::Undone:
                    return input(error, blamed,
                                 "The broker undid the change: " + error.detail + ".");
                case Refusal::HeadscaleFailed:
                    return unavailable(error,
                                       "Headscale or a broker file failed on the VPS. Try again.");
            }
            // Each refusal above returns, so this is reached only by a value outside the enum.
            return api_errors::internal(error);
        default:
            return api_errors::internal(error);
    }
}

api_errors::Result<broker::Broker> broker_of(const ::graphql::ResolveContext& ctx) {
    auto configured = api_errors::schema_dependency<broker::Configured>(ctx);
    if (!configured) {
        return std::unexpected(std::move(configured.error()));
    }
    if (!configured->get().broker) {
        return std::unexpected(api_errors::coded("Enrolment needs the broker (PELKO_VPN_BROKER).",
                                                 ErrorCode::Unavailable));
    }
    return *configured->get().broker;
}

api_errors::Result<broker::BrokerView> roster(const ::graphql::ResolveContext& ctx) {
    auto shared = api_errors::schema_dependency<feed::Feed>(ctx);
    if (!shared) {
        return std::unexpected(std::move(shared.error()));
    }
    // The local shared pointer keeps this picture alive while its view is copied out, even if the
    // reader publishes a newer one meanwhile.
    const feed::Shared latest = shared->get().latest();
    // There may be no picture at all, or a picture without a broker view; both get the same
    // answer. An empty node list is a view like any other and is returned.
    if (!latest || !latest->broker_view) {
        return std::unexpected(api_errors::coded(
            "The hub has not read the broker's node list yet. Try again in a minute.",
            ErrorCode::Unavailable));
    }
    return *latest->broker_view;
}

// No site means the key is for a Linux computer. The entry records the site and the expiry but not
// the key itself, which must stay out of the trail.
events::TrailEntry key_made(std::optional<std::string> site, const broker::NewKey& key) {
    bj::object change;
    std::string message = site ? "Made a one-hour VPN key for the router of " + *site + "."
                               : std::string("Made a one-hour VPN key for a Linux computer.");
    // An explicit null keeps the "site" key present in both cases.
    change["site"] = site ? bj::value(*site) : bj::value(nullptr);
    change["expiresAt"] = zulu(key.expires_at);
    return entry(std::move(message), events::AuditAction::Create, std::move(change));
}

// broker_node decides between the two forms: with an id the entry tells of a renewal and records
// the id, without one of a new registration. The action comes from the caller and is not checked
// against that choice.
events::TrailEntry node_changed(events::AuditAction action, const broker::Registered& node,
                                std::optional<std::uint64_t> broker_node) {
    // The name comes from the broker's reply, so it is cleaned and limited once here; the change
    // object and the message then show the same text.
    const std::string name = text::clean(node.name, kNameLimit);
    bj::object change;
    change["node"] = name;
    change["address"] = scalars::print_ip(node.address);
    change["keyExpiry"] = node.key_expiry ? bj::value(zulu(*node.key_expiry)) : bj::value(nullptr);
    std::string message;
    if (broker_node) {
        change["brokerNode"] = *broker_node;
        message = "Renewed the VPN key of " + name + ".";
    } else {
        message = "Registered " + name + " on the VPN.";
    }
    return entry(std::move(message), action, std::move(change));
}

// Names the router from the hub's own picture and adds the broker's id for it, so the entry can be
// matched on both sides.
events::TrailEntry route_approved(const std::string& site, const Network& route,
                                  const model::VpnNode& router, std::uint64_t broker_node) {
    // Built once so that the message and the change object give the route in the same form.
    const std::string cidr = route.truncated().to_string();
    bj::object change;
    change["site"] = site;
    change["router"] = router.name;
    change["brokerNode"] = broker_node;
    change["route"] = cidr;
    return entry(
        "Approved the route " + cidr + " of " + router.name + " for the site " + site + ".",
        events::AuditAction::Accept, std::move(change));
}

}  // namespace hub::fleet::vpn::graphql::change
