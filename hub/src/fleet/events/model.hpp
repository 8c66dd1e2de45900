#pragma once

// The vocabulary of the event log and the audit trail: the closed sets every
// entry is made of, each with its stored word (what the database checks), its
// GraphQL enum value and its display text, and the records handed to the
// writers and read back.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fleet/events/ids.hpp"

namespace hub::fleet::events {

// Nanoseconds in memory; the database keeps microseconds.
using Instant = std::chrono::system_clock::time_point;
// As stored and read back.
using StoredTime = std::chrono::sys_time<std::chrono::microseconds>;

// Ordered: Info < Warning < Error.
enum class Severity { Info, Warning, Error };
enum class Source { Check, Session, Device, Access, Hub, Metrics, Notification, Vpn };
enum class ActorKind { User, Agent, Hub };
enum class TokenKind { Login, Browser, ApiKey };

enum class AuditAction {
    Login,
    Logout,
    Create,
    Update,
    Delete,
    Start,
    End,
    Accept,
    Pause,
    Resume,
    Activate,
    Deactivate,
    Upload,
    Download,
    Wake,
    Cancel,
    Send,
    Merge,
};

inline constexpr std::array all_severities = {Severity::Info, Severity::Warning, Severity::Error};
inline constexpr std::array all_sources = {Source::Check,        Source::Session, Source::Device,
                                           Source::Access,       Source::Hub,     Source::Metrics,
                                           Source::Notification, Source::Vpn};
inline constexpr std::array all_actor_kinds = {ActorKind::User, ActorKind::Agent, ActorKind::Hub};
inline constexpr std::array all_token_kinds = {TokenKind::Login, TokenKind::Browser,
                                               TokenKind::ApiKey};

// The stored lower-case words ("info", "api_key", ...).
std::string_view stored(Severity v);
std::string_view stored(Source v);
std::string_view stored(ActorKind v);
std::string_view stored(TokenKind v);
std::string_view stored(AuditAction v);

// The GraphQL enum values ("INFO", "API_KEY", ...).
std::string_view graphql_name(Severity v);
std::string_view graphql_name(Source v);
std::string_view graphql_name(ActorKind v);
std::string_view graphql_name(TokenKind v);

// Display texts for people ("Warning", "API key", ...).
std::string_view display(Severity v);
std::string_view display(Source v);
std::string_view display(ActorKind v);
std::string_view display(TokenKind v);

// Exact, case-sensitive matches of the stored words; anything else is none.
std::optional<Severity> severity_from_stored(std::string_view word);
std::optional<Source> source_from_stored(std::string_view word);
std::optional<ActorKind> actor_kind_from_stored(std::string_view word);
std::optional<TokenKind> token_kind_from_stored(std::string_view word);

// The GraphQL enums: names, descriptions and value descriptions.
namespace graphql_enums {
inline constexpr std::string_view severity_name = "Severity";
inline constexpr std::string_view severity_description =
    "How much an event needs the operator's attention. Ordered: `Info < Warning < Error`.";
inline constexpr std::string_view source_name = "EventSource";
inline constexpr std::string_view source_description =
    "The part of the hub that produced an event.";
inline constexpr std::string_view actor_kind_name = "ActorKind";
inline constexpr std::string_view actor_kind_description = "Who did a recorded action.";
inline constexpr std::string_view actor_user_description =
    "A person: the operator in the client, at the command line or through a script.";
inline constexpr std::string_view actor_agent_description = "An AI agent.";
inline constexpr std::string_view actor_hub_description =
    "The code of Pelko, which no person and no AI agent asked.";
inline constexpr std::string_view token_kind_name = "TokenKind";
inline constexpr std::string_view token_kind_description =
    "The kind of token a request signed in with, as the audit log records it. A builder "
    "token has none: its requests are recorded as the hub's own.";
}  // namespace graphql_enums

// What an audit entry is about.
struct AuditTarget {
    enum class Kind {
        Operator,
        Site,
        Device,
        Check,
        MaintenanceWindow,
        Session,
        Credential,
        HostKey,
        File,
        Setting,
        Channel,
        Release,
        BuildJob,
        Builder,
        ApiKey,
        Vpn,
        Link,
        SourceAccount,
        Project,
        Repository,
    };
    Kind kind = Kind::Vpn;
    // The record's UUID, for every kind but setting, vpn and link.
    pg::Uuid uuid{};
    // The fixed key of a setting (text that lives for the whole run).
    std::string_view setting;

    static AuditTarget record(Kind kind, pg::Uuid id) { return {kind, id, {}}; }
    template <class Tag>
    static AuditTarget record(Kind kind, Id<Tag> id) {
        return {kind, id.value, {}};
    }
    template <class Tag>
    static AuditTarget record(Kind kind, ids::Id<Tag> id) {
        return {kind, pg::Uuid{id.bytes}, {}};
    }
    static AuditTarget setting_key(std::string_view key) { return {Kind::Setting, {}, key}; }
    static AuditTarget vpn() { return {Kind::Vpn, {}, {}}; }
    static AuditTarget link() { return {Kind::Link, {}, {}}; }

    // The target_id text: the UUID in lower-case hyphenated form, the
    // setting's key, or "vpn" / "link".
    std::string id() const;
};

std::string_view stored(AuditTarget::Kind kind);

struct EventDevice {
    DeviceId id;
    std::string name;
    friend bool operator==(const EventDevice&, const EventDevice&) = default;
};

// An event-log entry before it is written.
struct NewEvent {
    Instant at;
    Severity severity = Severity::Info;
    Source source = Source::Hub;
    ActorKind actor = ActorKind::Hub;
    std::optional<EventDevice> device;
    std::string message;
};

// An event-log entry as read back, and as the bus carries a new one.
struct EventSummary {
    EventId id;
    StoredTime at;
    Severity severity = Severity::Info;
    Source source = Source::Hub;
    std::optional<EventDevice> device;
    std::string message;
    std::optional<ActorKind> actor_kind;

    friend bool operator==(const EventSummary&, const EventSummary&) = default;
};

// An audit entry as read back (the operator's id is stored, not read).
struct AuditRecord {
    pg::Uuid id;
    StoredTime at;
    std::string operator_name;
    std::string action;
    std::string target_type;
    std::string target_id;
    boost::asio::ip::address client_addr;
    boost::json::value change;
    std::optional<ActorKind> actor_kind;
    std::optional<TokenKind> token_kind;
    std::optional<std::string> api_key_name;
};

// The filter of an event-log list; an absent member does not filter.
struct EventFilter {
    std::optional<std::vector<Severity>> severity;
    std::optional<std::vector<Source>> source;
    std::optional<DeviceId> device;
    std::optional<Instant> since;
};

}  // namespace hub::fleet::events
