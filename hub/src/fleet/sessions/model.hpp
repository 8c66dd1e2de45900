#pragma once

// The records of remote sessions: a session row as the hub reads it, its
// protocol and end reason with their stored words, a published change, how
// a row is to be ended, and the one error type of every session operation.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fleet/events/ids.hpp"
#include "ids.hpp"
#include "pg/error.hpp"
#include "pg/types.hpp"

namespace hub::fleet::sessions {

using ids::DeviceId;
using ids::SessionId;
using OperatorId = events::OperatorId;
using Instant = std::chrono::system_clock::time_point;
// As the database keeps times: whole microseconds.
using StoredTime = pg::Timestamp;

enum class Protocol { Ssh, Rdp, Vnc };
enum class EndReason {
    Operator,
    RemoteClosed,
    GatewayError,
    AuthFailed,
    HostKeyMismatch,
    ProtocolError,
    Timeout,
    HubShutdown,
    ServerCertificateMismatch,
};

inline constexpr Protocol all_protocols[] = {Protocol::Ssh, Protocol::Rdp, Protocol::Vnc};
inline constexpr EndReason all_end_reasons[] = {
    EndReason::Operator,   EndReason::RemoteClosed,    EndReason::GatewayError,
    EndReason::AuthFailed, EndReason::HostKeyMismatch, EndReason::ProtocolError,
    EndReason::Timeout,    EndReason::HubShutdown,     EndReason::ServerCertificateMismatch};

// A text that names no value of its kind ("protocol", "session end reason").
struct UnknownValue {
    std::string_view kind;
    std::string text;
    friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};
// "unknown protocol 'telnet'"
std::string display(const UnknownValue& e);

// "ssh", "rdp", "vnc"
std::string_view stored(Protocol p);
// "operator", "remote_closed", ...
std::string_view stored(EndReason r);
// Exact, case-sensitive.
std::expected<Protocol, UnknownValue> protocol_from_stored(std::string_view text);
std::expected<EndReason, UnknownValue> end_reason_from_stored(std::string_view text);
// "SSH", "RDP", "VNC": also the name a person reads.
std::string_view graphql_name(Protocol p);
std::string_view graphql_name(EndReason r);
std::optional<Protocol> protocol_from_graphql(std::string_view name);

// The WebSocket route a protocol's client opens: "/terminal" or "/tunnel".
std::string_view tunnel_path(Protocol p);

struct Session {
    SessionId id;
    std::optional<DeviceId> device_id;
    std::string device_name;
    Protocol protocol = Protocol::Ssh;
    OperatorId operator_id;
    std::string operator_name;
    boost::asio::ip::address client_addr;
    StoredTime started_at;
    std::optional<StoredTime> ended_at;
    std::optional<EndReason> end_reason;  // present exactly with ended_at

    bool live() const { return !ended_at; }
    friend bool operator==(const Session&, const Session&) = default;
};

// One start or end of a session, as subscribers receive it.
struct SessionChange {
    Session session;
};

// How a row is to be ended.
struct SessionEnd {
    Instant at;
    EndReason reason = EndReason::Timeout;
};

// What was not found.
struct Missing {
    std::variant<DeviceId, SessionId> what;
    friend bool operator==(const Missing&, const Missing&) = default;
};
// "device <id>" or "session <id>"
std::string display(const Missing& m);

// Why a session cannot start or go on in the device's present state.
struct Conflict {
    enum class Kind {
        SshDisabled,
        NoHostKey,
        RdpDisabled,
        VncDisabled,
        NoServerCertificate,
        SessionLimit,
        CredentialMoved,
    };
    Kind kind = Kind::SessionLimit;
    Protocol protocol = Protocol::Ssh;  // CredentialMoved only

    static Conflict of(Kind k) { return Conflict{k, Protocol::Ssh}; }
    static Conflict moved(Protocol p) { return Conflict{Kind::CredentialMoved, p}; }
    friend bool operator==(const Conflict&, const Conflict&) = default;
};
// The operator's sentence.
std::string_view display(const Conflict& c);

// The one error of session operations.
struct Error {
    enum class Kind {
        NotFound,
        Validation,
        Conflict,
        Unavailable,
        Devices,
        Events,
        Credentials,
        Trust,
        Random,
        Database,
    };
    Kind kind = Kind::Database;
    std::optional<Missing> missing;              // NotFound
    std::vector<api_errors::FieldError> fields;  // Validation
    std::optional<sessions::Conflict> conflict;  // Conflict
    std::string source;  // the carried error's text, for the process log only
    // A database wait its request gave up (its client went away): the
    // database client's error, which the process log tells by its kind.
    std::optional<pg::Error> given_up;

    static Error not_found(Missing m) {
        Error e{Kind::NotFound};
        e.missing = std::move(m);
        return e;
    }
    static Error validation(std::vector<api_errors::FieldError> f) {
        Error e{Kind::Validation};
        e.fields = std::move(f);
        return e;
    }
    static Error of_conflict(sessions::Conflict c) {
        Error e{Kind::Conflict};
        e.conflict = c;
        return e;
    }
    static Error unavailable() { return Error{Kind::Unavailable}; }
    static Error carrying(Kind k, std::string source) {
        Error e{k};
        e.source = std::move(source);
        return e;
    }
    // The database client's error `d` as the cause of kind `k`.
    static Error carrying_database(Kind k, const pg::Error& d) {
        Error e = carrying(k, pg::describe(d));
        e.given_up = pg::given_up(d);
        return e;
    }
};

// The internal text: "session <id> not found", "input is not valid: host",
// the conflict's sentence, "no session can start now", "database error", ...
std::string display(const Error& e);
inline std::string describe(const Error& e) {
    return display(e);
}

template <class T>
using Result = std::expected<T, Error>;

}  // namespace hub::fleet::sessions
