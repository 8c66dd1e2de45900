#pragma once

// The RDP-only values of a `connect`: domain, security offer, which server
// certificate is accepted, and whether the desktop follows the display size.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "handshake/refusal.hpp"

namespace gateway::handshake {

enum class SecurityOffer { Tls, Nla, Any };

struct AnyCertificate {
    friend bool operator==(AnyCertificate, AnyCertificate) = default;
};
using Pinned = std::array<std::uint8_t, 32>;
using CertificateTrust = std::variant<Pinned, AnyCertificate>;

struct Rdp {
    std::optional<std::string> domain;
    CertificateTrust certificate = AnyCertificate{};
    bool display_update = false;
    SecurityOffer security = SecurityOffer::Nla;

    // The five values in `args` order: domain, security, ignore-cert,
    // cert-fingerprints, resize-method.
    static std::expected<Rdp, Refusal> from_values(std::span<const std::string> values);
};

}  // namespace gateway::handshake
