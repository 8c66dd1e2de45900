#pragma once

// An RDP server certificate as a device presented it, reduced to what the
// operator compares: its SHA-256, its subject and its end of validity. The
// certificate is never validated; nothing in it is trusted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fingerprint.hpp"

namespace hub::fleet::trust::certificate {

// Microseconds, like the database: a far end of validity (9999) still fits.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The most characters of a subject the hub keeps.
inline constexpr std::size_t kMaxSubject = 1024;

struct PresentedCertificate {
    // The subject's one-line form, cleaned and cut; absent when the bytes do
    // not parse or nothing is left.
    std::optional<std::string> subject;
    // Of all the bytes given, whether or not they parse.
    fingerprint::CertificateFingerprint fingerprint;
    std::optional<Instant> not_after;

    // Never fails: bytes that are no certificate still have a fingerprint.
    // Bytes after the certificate are ignored.
    static PresentedCertificate from_der(std::span<const std::uint8_t> der);

    friend bool operator==(const PresentedCertificate&, const PresentedCertificate&) = default;
};

// A rendered subject as it is kept: hidden characters removed, white space
// trimmed, cut to kMaxSubject characters and trimmed again; none when
// nothing is left.
std::optional<std::string> shown_subject(std::string_view rendered);

}  // namespace hub::fleet::trust::certificate
