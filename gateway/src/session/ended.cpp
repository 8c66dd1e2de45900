// The texts of the end reasons.

#include "session/ended.hpp"

namespace gateway::session {

std::string_view display(Ended e) {
    switch (e) {
        case Ended::HubClosed:
            return "the hub closed the session";
        case Ended::DeviceClosed:
            return "the device closed the session";
        case Ended::HandshakeFailed:
            return "the handshake was refused or did not finish in time";
        case Ended::Unreachable:
            return "the device could not be reached";
        case Ended::NotVnc:
            return "the device did not answer as a VNC server";
        case Ended::NotRdp:
            return "the device did not answer as an RDP server";
        case Ended::NoSecurity:
            return "the device does not offer the security the session must use";
        case Ended::CertificateMismatch:
            return "the device's certificate is not the accepted one";
        case Ended::NoSignInMethod:
            return "the device offers no sign-in method the gateway has";
        case Ended::PromptTimedOut:
            return "the operator did not answer the prompt in time";
        case Ended::SignInRefused:
            return "the device refused the sign-in";
        case Ended::SignInUnfinished:
            return "the sign-in did not finish";
        case Ended::ProtocolViolation:
            return "the device sent what its protocol does not allow";
        case Ended::NoRandomness:
            return "the system gave no random numbers";
        case Ended::FrameFailed:
            return "the gateway could not make a frame";
        case Ended::OtherGateway:
            return "the session went to the other gateway";
        case Ended::NotTheHub:
            return "the connection did not begin with the hub's secret";
        case Ended::RefusedAddress:
            return "the device address is one the gateway may not reach";
    }
    return "";
}

}  // namespace gateway::session
