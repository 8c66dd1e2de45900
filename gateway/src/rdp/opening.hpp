#pragma once

// What an RDP connection is opened with, the settings the FreeRDP stack is
// given for it, and how a failed opening is told apart.

#include <cstdint>
#include <optional>
#include <string>

#include "handshake/rdp.hpp"
#include "secret.hpp"

struct rdp_settings;

namespace gateway::rdp::opening {

struct Terms {
    std::optional<std::string> domain;
    WipedBytes username;
    WipedBytes password;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    handshake::SecurityOffer security = handshake::SecurityOffer::Nla;
    handshake::CertificateTrust certificate = handshake::AnyCertificate{};
};

enum class OpenFailure : std::uint8_t {
    NotRdp,
    SecurityRefused,
    CertificateRefused,
    SignInRefused,
    SignInUnfinished,
};

// What the adapter saw of an opening while it ran.
struct Marks {
    bool answered = false;            // the device sent a connection confirm or a failure
    bool negotiation_failed = false;  // ... and it was a negotiation failure
    bool selected_offered = true;     // the confirm chose a protocol that was offered
    bool certificate_seen = false;    // the TLS upgrade reached the certificate check
    bool certificate_refused = false;
    bool credentials_sent = false;      // CredSSP sent the NTLM answer to the device's challenge
    bool credentials_accepted = false;  // ... and the device took it
    bool redirected = false;            // the device sent the connection elsewhere
};

OpenFailure classify(const Marks& marks, std::uint32_t last_error);

// Fills the stack's settings from the terms; false when the stack refused one.
bool config(const Terms& terms, rdp_settings* settings);

}  // namespace gateway::rdp::opening
