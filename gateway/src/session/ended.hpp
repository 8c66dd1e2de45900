#pragma once

// Why a gateway session ended: one value per cause, each with the fixed text
// the session process prints last.

#include <cstdint>
#include <string_view>

namespace gateway::session {

enum class Ended : std::uint8_t {
    HubClosed,
    DeviceClosed,
    HandshakeFailed,
    Unreachable,
    NotVnc,
    NotRdp,
    NoSecurity,
    CertificateMismatch,
    NoSignInMethod,
    PromptTimedOut,
    SignInRefused,
    SignInUnfinished,
    ProtocolViolation,
    NoRandomness,
    FrameFailed,
    OtherGateway,
    NotTheHub,
    RefusedAddress,
};

std::string_view display(Ended e);

}  // namespace gateway::session
