/*
 * Turns the closed enums of the log into text and back, and builds the actor and operator values
 * that entries carry. Each enum value maps to a fixed literal, so the returned views stay valid
 * for the whole run. The way back has no table of its own: it searches the enum's value list and
 * compares what the forward mapping gives, so the two directions cannot drift apart. Nothing here
 * keeps state, and the functions may be called in any order.
 */
#include "fleet/events/model.hpp"

#include "fleet/events/actor.hpp"

namespace hub::fleet::events {

namespace {

// Linear search over one of the `all_...` arrays through the `stored` overload for E. An
// enumerator left out of its array would still be written but would read back as none, so the
// array has to grow with the enum. For example "warning" misses Info, then hits Severity::Warning;
// "Warning" runs to the end.
template <class E, std::size_t N>
std::optional<E> match(std::string_view word, const std::array<E, N>& all) {
    for (E v : all) {
        if (stored(v) == word) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view stored(Severity v) {
    switch (v) {
        case Severity::Info:
            return "info";
        case Severity::Warning:
            return "warning";
        case Severity::Error:
            return "error";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. The
    // switch has no default label, so a compiler that warns about unhandled enumerators can point
    // at a newly added one.
    return "info";
}

std::string_view stored(Source v) {
    switch (v) {
        case Source::Check:
            return "check";
        case Source::Session:
            return "session";
        case Source::Device:
            return "device";
        case Source::Access:
            return "access";
        case Source::Hub:
            return "hub";
        case Source::Metrics:
            return "metrics";
        case Source::Notification:
            return "notification";
        case Source::Vpn:
            return "vpn";
    }
    // An out-of-range value reads as the hub, the same source a NewEvent starts with.
    return "hub";
}

std::string_view stored(ActorKind v) {
    switch (v) {
        case ActorKind::User:
            return "user";
        case ActorKind::Agent:
            return "agent";
        case ActorKind::Hub:
            return "hub";
    }
    return "hub";
}

std::string_view stored(TokenKind v) {
    switch (v) {
        case TokenKind::Login:
            return "login";
        case TokenKind::Browser:
            return "browser";
        case TokenKind::ApiKey:
            return "api_key";
    }
    return "login";
}

// Indexed by the enumerator's number, so the words must stand in the order of the enum's
// declaration: Create is 2 and gives "create". Inserting or moving an enumerator without the same
// change here would shift the later words, and the compiler would not notice as long as the count
// fits.
std::string_view stored(AuditAction v) {
    static constexpr std::array<std::string_view, 18> words = {
        "login",  "logout",   "create", "update", "delete",   "start",
        "end",    "accept",   "pause",  "resume", "activate", "deactivate",
        "upload", "download", "wake",   "cancel", "send",     "merge"};
    return words[static_cast<std::size_t>(v)];
}

// Position is the mapping here too: Kind::Setting is 9 and gives "setting". The range is not
// checked, so the kind must be a declared enumerator.
std::string_view stored(AuditTarget::Kind kind) {
    static constexpr std::array<std::string_view, 20> words = {
        "operator", "site",       "device",         "check",   "maintenance_window",
        "session",  "credential", "host_key",       "file",    "setting",
        "channel",  "release",    "build_job",      "builder", "api_key",
        "vpn",      "link",       "source_account", "project", "repository"};
    return words[static_cast<std::size_t>(kind)];
}

std::string_view graphql_name(Severity v) {
    switch (v) {
        case Severity::Info:
            return "INFO";
        case Severity::Warning:
            return "WARNING";
        case Severity::Error:
            return "ERROR";
    }
    return "INFO";
}

std::string_view graphql_name(Source v) {
    switch (v) {
        case Source::Check:
            return "CHECK";
        case Source::Session:
            return "SESSION";
        case Source::Device:
            return "DEVICE";
        case Source::Access:
            return "ACCESS";
        case Source::Hub:
            return "HUB";
        case Source::Metrics:
            return "METRICS";
        case Source::Notification:
            return "NOTIFICATION";
        case Source::Vpn:
            return "VPN";
    }
    return "HUB";
}

std::string_view graphql_name(ActorKind v) {
    switch (v) {
        case ActorKind::User:
            return "USER";
        case ActorKind::Agent:
            return "AGENT";
        case ActorKind::Hub:
            return "HUB";
    }
    return "HUB";
}

std::string_view graphql_name(TokenKind v) {
    switch (v) {
        case TokenKind::Login:
            return "LOGIN";
        case TokenKind::Browser:
            return "BROWSER";
        case TokenKind::ApiKey:
            return "API_KEY";
    }
    return "LOGIN";
}

std::string_view display(Severity v) {
    switch (v) {
        case Severity::Info:
            return "Info";
        case Severity::Warning:
            return "Warning";
        case Severity::Error:
            return "Error";
    }
    return "Info";
}

std::string_view display(Source v) {
    switch (v) {
        case Source::Check:
            return "Check";
        case Source::Session:
            return "Session";
        case Source::Device:
            return "Device";
        case Source::Access:
            return "Access";
        case Source::Hub:
            return "Hub";
        case Source::Metrics:
            return "Metrics";
        case Source::Notification:
            return "Notification";
        case Source::Vpn:
            return "VPN";
    }
    return "Hub";
}

std::string_view display(ActorKind v) {
    switch (v) {
        case ActorKind::User:
            return "User";
        case ActorKind::Agent:
            return "Agent";
        case ActorKind::Hub:
            return "Hub";
    }
    return "Hub";
}

std::string_view display(TokenKind v) {
    switch (v) {
        case TokenKind::Login:
            return "Login";
        case TokenKind::Browser:
            return "Browser";
        case TokenKind::ApiKey:
            return "API key";
    }
    return "Login";
}

std::optional<Severity> severity_from_stored(std::string_view word) {
    return match(word, all_severities);
}
std::optional<Source> source_from_stored(std::string_view word) {
    return match(word, all_sources);
}
// Hub is matched like the other kinds; the "hub" fallback of `stored` plays no part, since unknown
// words never reach it.
std::optional<ActorKind> actor_kind_from_stored(std::string_view word) {
    return match(word, all_actor_kinds);
}
std::optional<TokenKind> token_kind_from_stored(std::string_view word) {
    return match(word, all_token_kinds);
}

// The fields are not checked against the kind: a setting reads only `setting`, and the default
// branch reads only `uuid`. A new kind that has no UUID therefore needs its own case, or its
// default UUID would be written as the target.
std::string AuditTarget::id() const {
    switch (kind) {
        case Kind::Setting:
            return std::string(setting);
        case Kind::Vpn:
            return "vpn";
        case Kind::Link:
            return "link";
        default:
            return uuid.to_string();
    }
}

// Normalises the three parts so that they agree: a key name survives only beside an API key token.
// Browser with the name "ci" gives an actor without a name.
Actor Actor::request(ActorKind kind, TokenKind token_kind,
                     std::optional<std::string> api_key_name) {
    // The hub's own actor carries no token, so whatever token kind and name came along are
    // dropped.
    if (kind == ActorKind::Hub) {
        return hub();
    }
    Actor a{kind, token_kind, std::nullopt};
    if (token_kind == TokenKind::ApiKey && api_key_name) {
        a.api_key_name = std::move(api_key_name);
    }
    return a;
}

Actor Actor::hub() {
    return Actor{ActorKind::Hub, std::nullopt, std::nullopt};
}

Operator Operator::hub() {
    return Operator{OperatorId{}, "Pelko", Actor::hub()};
}

// Keeps the operator's id and name but replaces the actor, so the entry still names the person
// while the action counts as the hub's.
Operator Operator::by_hub(const Operator& op) {
    return Operator{op.id, op.name, Actor::hub()};
}

}  // namespace hub::fleet::events
