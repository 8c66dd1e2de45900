/*
 * Turns the session enums and error values into text, and reads the two enums back from it. Each
 * vocabulary, stored words or GraphQL names, is spelled in one switch per enum, and the parsers
 * search the all_ arrays by calling those same switches, so writing and reading share one
 * spelling. The display overloads nest: an Error hands its Missing or Conflict to the overload for
 * that type. Functions that return a std::string_view give views of string literals, which stay
 * valid for the whole run.
 */
#include "fleet/sessions/model.hpp"

#include <fmt/format.h>

namespace hub::fleet::sessions {

namespace {

// UnknownValue keeps its kind as a view, so these words need static storage to outlive the call
// that reports them.
constexpr std::string_view kProtocolKind = "protocol";
constexpr std::string_view kReasonKind = "session end reason";

}  // namespace

std::string display(const UnknownValue& e) {
    return fmt::format("unknown {} '{}'", e.kind, e.text);
}

std::string_view stored(Protocol p) {
    switch (p) {
        case Protocol::Ssh:
            return "ssh";
        case Protocol::Rdp:
            return "rdp";
        case Protocol::Vnc:
            return "vnc";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast. The switch has
    // no default, so a compiler that checks enum switches can point out a new protocol left
    // without a word.
    return "ssh";
}

std::string_view stored(EndReason r) {
    switch (r) {
        case EndReason::Operator:
            return "operator";
        case EndReason::RemoteClosed:
            return "remote_closed";
        case EndReason::GatewayError:
            return "gateway_error";
        case EndReason::AuthFailed:
            return "auth_failed";
        case EndReason::HostKeyMismatch:
            return "host_key_mismatch";
        case EndReason::ProtocolError:
            return "protocol_error";
        case EndReason::Timeout:
            return "timeout";
        case EndReason::HubShutdown:
            return "hub_shutdown";
        case EndReason::ServerCertificateMismatch:
            return "server_certificate_mismatch";
    }
    return "timeout";
}

// Tries each listed protocol until its stored word equals the text: "rdp" misses on "ssh" and
// matches second, while "RDP" and an empty text match nothing. A protocol added to the enum but
// not to all_protocols would be written by stored yet refused here.
std::expected<Protocol, UnknownValue> protocol_from_stored(std::string_view text) {
    for (Protocol p : all_protocols) {
        if (stored(p) == text) {
            return p;
        }
    }
    // The text is copied because the caller's view may end before the error is read.
    return std::unexpected(UnknownValue{kProtocolKind, std::string(text)});
}

std::expected<EndReason, UnknownValue> end_reason_from_stored(std::string_view text) {
    for (EndReason r : all_end_reasons) {
        if (stored(r) == text) {
            return r;
        }
    }
    return std::unexpected(UnknownValue{kReasonKind, std::string(text)});
}

std::string_view graphql_name(Protocol p) {
    switch (p) {
        case Protocol::Ssh:
            return "SSH";
        case Protocol::Rdp:
            return "RDP";
        case Protocol::Vnc:
            return "VNC";
    }
    return "SSH";
}

std::string_view graphql_name(EndReason r) {
    switch (r) {
        case EndReason::Operator:
            return "OPERATOR";
        case EndReason::RemoteClosed:
            return "REMOTE_CLOSED";
        case EndReason::GatewayError:
            return "GATEWAY_ERROR";
        case EndReason::AuthFailed:
            return "AUTH_FAILED";
        case EndReason::HostKeyMismatch:
            return "HOST_KEY_MISMATCH";
        case EndReason::ProtocolError:
            return "PROTOCOL_ERROR";
        case EndReason::Timeout:
            return "TIMEOUT";
        case EndReason::HubShutdown:
            return "HUB_SHUTDOWN";
        case EndReason::ServerCertificateMismatch:
            return "SERVER_CERTIFICATE_MISMATCH";
    }
    return "TIMEOUT";
}

// Matches upper-case names only, so the stored word "ssh" gives nullopt. Unlike
// protocol_from_stored, it doesn't hand the refused text back.
std::optional<Protocol> protocol_from_graphql(std::string_view name) {
    for (Protocol p : all_protocols) {
        if (graphql_name(p) == name) {
            return p;
        }
    }
    return std::nullopt;
}

// RDP and VNC share one route, so the path alone can't tell them apart.
std::string_view tunnel_path(Protocol p) {
    return p == Protocol::Ssh ? "/terminal" : "/tunnel";
}

std::string display(const Missing& m) {
    if (const auto* d = std::get_if<DeviceId>(&m.what)) {
        return "device " + d->to_string();
    }
    // The variant has just two alternatives, so what isn't a device is a session.
    return "session " + std::get<SessionId>(m.what).to_string();
}

std::string_view display(const Conflict& c) {
    switch (c.kind) {
        case Conflict::Kind::SshDisabled:
            return "SSH is turned off for this device. Turn it on in the device's SSH settings.";
        case Conflict::Kind::NoHostKey:
            return "No host key is accepted for this device. Test the connection and accept its "
                   "key.";
        case Conflict::Kind::RdpDisabled:
            return "RDP is turned off for this device. Turn it on in the device's RDP settings.";
        case Conflict::Kind::VncDisabled:
            return "VNC is turned off for this device. Turn it on in the device's VNC settings.";
        case Conflict::Kind::NoServerCertificate:
            return "No server certificate is accepted for this device. Test the connection and "
                   "accept its certificate.";
        case Conflict::Kind::SessionLimit:
            return "This device has reached its session limit.";
        // The one kind whose sentence depends on c.protocol. Each protocol returns from the inner
        // switch, so only a value outside the enumerators gets past it, to the last return.
        case Conflict::Kind::CredentialMoved:
            switch (c.protocol) {
                case Protocol::Ssh:
                    return "The device's address changed after its SSH credential was entered, "
                           "so the hub sent no credential. Enter the credential again in the "
                           "device's SSH settings.";
                case Protocol::Rdp:
                    return "The device's address changed after its RDP password was entered, so "
                           "the hub sent no password. Enter the password again in the device's "
                           "RDP settings.";
                case Protocol::Vnc:
                    return "The device's address changed after its VNC password was entered, so "
                           "the hub sent no password. Enter the password again in the device's "
                           "VNC settings.";
            }
    }
    return "This device has reached its session limit.";
}

// Failures of the stores give a fixed sentence without e.source, so a caller that wants the
// carried cause has to read that field itself.
std::string display(const Error& e) {
    switch (e.kind) {
        case Error::Kind::NotFound:
            // Without a missing value the text is "session not found".
            return (e.missing ? display(*e.missing) : std::string("session")) + " not found";
        case Error::Kind::Validation:
            return "input is not valid: " + api_errors::field_names(e.fields);
        case Error::Kind::Conflict:
            // If the conflict is absent, a default Conflict stands in; its kind is SessionLimit,
            // so the session-limit sentence comes out instead of a read of an empty optional.
            return std::string(display(e.conflict.value_or(Conflict{})));
        case Error::Kind::Unavailable:
            return "no session can start now";
        case Error::Kind::Devices:
            return "device store error";
        case Error::Kind::Events:
            return "event store error";
        case Error::Kind::Credentials:
            return "credential store error";
        case Error::Kind::Trust:
            return "trust store error";
        case Error::Kind::Random:
            return "no random bytes for a ticket";
        case Error::Kind::Database:
            return "database error";
    }
    return "database error";
}

}  // namespace hub::fleet::sessions
