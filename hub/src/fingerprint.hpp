#pragma once

// A server certificate named by the SHA-256 digest of its DER encoding.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hub::fingerprint {

struct CertificateFingerprint {
    std::array<std::uint8_t, 32> bytes{};

    // Either 64 hexadecimal digits or 32 two-digit groups joined by ":",
    // digits in either case; nothing else.
    static std::optional<CertificateFingerprint> parse(std::string_view text);

    // Lower-case digits, with `separator` between bytes when given.
    std::string rendered(std::optional<char> separator) const;

    friend bool operator==(const CertificateFingerprint&, const CertificateFingerprint&) = default;
};

}  // namespace hub::fingerprint
