#pragma once

// The device's TLS certificate judged by the operator's pin alone: the
// SHA-256 of the leaf's DER encoding, or any certificate when the operator
// said so. Either way its subject key must parse.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "handshake/rdp.hpp"

namespace gateway::rdp::certificate {

// The DER bytes of the first certificate of a PEM text; none when it holds none.
std::optional<std::vector<std::uint8_t>> leaf(std::string_view pem);
// The subjectPublicKey bits of an X.509 certificate; none when it does not parse.
std::optional<std::vector<std::uint8_t>> public_key(std::span<const std::uint8_t> der);
// Whether the presented chain's leaf is accepted under the trust.
bool accepted(std::string_view pem, const handshake::CertificateTrust& trust);

}  // namespace gateway::rdp::certificate
