#pragma once

// What the hub trusts on a device, or has just seen there: an SSH host key
// and an RDP server certificate, each with the instant it was first seen.
// Instants are kept to the microsecond, as the database keeps them.

#include <chrono>
#include <optional>
#include <string>

#include "fleet/trust/certificate.hpp"
#include "fleet/trust/observations.hpp"
#include "fleet/trust/public_key.hpp"

namespace hub::fleet::trust {

using StoredTime = std::chrono::sys_time<std::chrono::microseconds>;

struct HostKey {
    public_key::PublicKey key;
    StoredTime first_seen_at;

    friend bool operator==(const HostKey&, const HostKey&) = default;
};

struct ServerCertificate {
    // 32 lower-case hex pairs joined by ":".
    std::string fingerprint_sha256;
    std::optional<std::string> subject;
    std::optional<StoredTime> not_after;
    StoredTime first_seen_at;

    friend bool operator==(const ServerCertificate&, const ServerCertificate&) = default;
};

// An instant of the clock, to the microsecond below it.
inline StoredTime stored_time(observations::Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

// The sighted key with the instant it began to be seen.
HostKey host_key_of(const observations::Observation<public_key::PublicKey>& seen);
// The sighted certificate as the trust store keeps it.
ServerCertificate server_certificate_of(
    const observations::Observation<certificate::PresentedCertificate>& seen);

}  // namespace hub::fleet::trust
