/*
 * Translates between the relay's own causes and the session model's end reasons, and turns an end
 * into the severity and sentence its event gets. The two enums are mapped by a pair of switches
 * that mirror each other, so a new cause needs a case in both directions and in the severity
 * table. Text comes from the end itself when it carries one, else from the reason and protocol. A
 * failed WebSocket read enters through the error code and leaves as one of two causes. Nothing
 * here keeps state or touches the network.
 */
#include "fleet/sessions/end/cause.hpp"

#include <fmt/format.h>

#include <boost/beast/websocket/error.hpp>

namespace hub::fleet::sessions::end::cause {

namespace {

std::string_view name_of(Protocol p) {
    return graphql_name(p);
}

}  // namespace

// The switch covers every enumerator and has no default, so a compiler that warns about unhandled
// enumerators can point here when a cause is added. The return after it serves only a value
// outside the enumeration.
EndReason reason_of(RelayCause cause) {
    switch (cause) {
        case RelayCause::Operator:
            return EndReason::Operator;
        case RelayCause::RemoteClosed:
            return EndReason::RemoteClosed;
        case RelayCause::GatewayError:
            return EndReason::GatewayError;
        case RelayCause::AuthFailed:
            return EndReason::AuthFailed;
        case RelayCause::HostKeyMismatch:
            return EndReason::HostKeyMismatch;
        case RelayCause::ServerCertificateMismatch:
            return EndReason::ServerCertificateMismatch;
        case RelayCause::Timeout:
            return EndReason::Timeout;
        case RelayCause::HubShutdown:
            return EndReason::HubShutdown;
        case RelayCause::ProtocolError:
            return EndReason::ProtocolError;
    }
    return EndReason::GatewayError;
}

// Undoes reason_of: Timeout goes to EndReason::Timeout and comes back as RelayCause::Timeout. The
// recording needs this direction because an End holds an EndReason while severity_of takes a
// RelayCause.
RelayCause cause_of(EndReason reason) {
    switch (reason) {
        case EndReason::Operator:
            return RelayCause::Operator;
        case EndReason::RemoteClosed:
            return RelayCause::RemoteClosed;
        case EndReason::GatewayError:
            return RelayCause::GatewayError;
        case EndReason::AuthFailed:
            return RelayCause::AuthFailed;
        case EndReason::HostKeyMismatch:
            return RelayCause::HostKeyMismatch;
        case EndReason::ProtocolError:
            return RelayCause::ProtocolError;
        case EndReason::Timeout:
            return RelayCause::Timeout;
        case EndReason::HubShutdown:
            return RelayCause::HubShutdown;
        case EndReason::ServerCertificateMismatch:
            return RelayCause::ServerCertificateMismatch;
    }
    // A reason without a case counts as a gateway error, which severity_of rates Warning.
    return RelayCause::GatewayError;
}

events::Severity severity_of(RelayCause cause) {
    switch (cause) {
        case RelayCause::Operator:
        case RelayCause::RemoteClosed:
        case RelayCause::Timeout:
        case RelayCause::HubShutdown:
            return events::Severity::Info;
        case RelayCause::GatewayError:
        case RelayCause::AuthFailed:
        case RelayCause::ProtocolError:
            return events::Severity::Warning;
        case RelayCause::HostKeyMismatch:
        case RelayCause::ServerCertificateMismatch:
            return events::Severity::Error;
    }
    return events::Severity::Warning;
}

// The two mismatch sentences name SSH and RDP outright and ignore the protocol, since a host key
// belongs to the one and a server certificate to the other.
std::string end_text(EndReason reason, Protocol protocol) {
    const std::string_view p = name_of(protocol);
    switch (reason) {
        case EndReason::Operator:
            return fmt::format("The operator closed the {} session.", p);
        case EndReason::RemoteClosed:
            return fmt::format("The device or the gateway closed the {} session.", p);
        case EndReason::GatewayError:
            return fmt::format("The gateway reported an error and closed the {} session.", p);
        case EndReason::AuthFailed:
            return fmt::format("The device refused the {} sign-in.", p);
        case EndReason::HostKeyMismatch:
            return "The device presented an SSH host key that is not the accepted one, so the hub "
                   "closed the session before signing in. Test the connection and check the new "
                   "key before accepting it.";
        case EndReason::ProtocolError:
            return fmt::format(
                "The client sent an instruction the hub does not accept, so the hub closed the {} "
                "session.",
                p);
        case EndReason::Timeout:
            return fmt::format(
                "The client sent nothing for too long, so the hub closed the {} session.", p);
        case EndReason::HubShutdown:
            return fmt::format("The hub shut down and closed the {} session.", p);
        case EndReason::ServerCertificateMismatch:
            return "The device presented an RDP server certificate that is not the accepted one, "
                   "so the hub closed the session before signing in. Test the connection and "
                   "check the new certificate before accepting it.";
    }
    // Reached by a reason without a case, which then reads like a tunnel that stopped by itself.
    return stopped_text(protocol);
}

std::string stopped_text(Protocol protocol) {
    return fmt::format("The hub's tunnel stopped unexpectedly and closed the {} session.",
                       name_of(protocol));
}

std::string message_of(const End& end, Protocol protocol) {
    // Presence decides, not content: a text that is set but empty is still used as it stands.
    return end.text ? *end.text : end_text(end.reason, protocol);
}

RelayCause unreadable(boost::system::error_code error) {
    namespace ws = boost::beast::websocket;
    // The comparison covers the error's category as well as its number, so a socket error with the
    // same number does not match. An invalid UTF-8 text gives ProtocolError, a Warning;
    // ws::error::closed falls through to Operator, an Info.
    if (error == ws::error::message_too_big || error == ws::error::buffer_overflow ||
        error == ws::error::bad_frame_payload) {
        return RelayCause::ProtocolError;
    }
    return RelayCause::Operator;
}

}  // namespace hub::fleet::sessions::end::cause
