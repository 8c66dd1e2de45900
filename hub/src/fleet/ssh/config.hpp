#pragma once

// The settings of the hub's SSH connections. Links and probes offer the
// same host key algorithms in the same order, so a device shows every
// connection of the hub the same key: the key a test saw is the key a link
// later pins.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace hub::fleet::ssh {

// No "ssh-rsa": RSA host keys count only with SHA-2 signatures.
inline constexpr std::string_view kHostKeyAlgorithms =
    "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-ed25519,rsa-sha2-512,"
    "rsa-sha2-256";

struct ClientConfig {
    std::string_view host_key_algorithms = kHostKeyAlgorithms;
    // The connection closes after this long without traffic; none: never
    // for want of traffic.
    std::optional<std::chrono::milliseconds> inactivity = std::chrono::milliseconds(60'000);
    // None: no keep-alives are sent.
    std::optional<std::chrono::milliseconds> keepalive_interval;
    unsigned keepalive_count = 3;
    // Messages a channel holds before the connection waits for its reader.
    std::size_t channel_buffer = 8;
};

namespace link::connect {
// 60 s of inactivity, a keep-alive every 10 s, closed after 3 unanswered.
ClientConfig config();
}  // namespace link::connect

namespace probe {
// Inactive for at most the probe's own limit; no keep-alives.
ClientConfig config(std::chrono::milliseconds limit);
}  // namespace probe

}  // namespace hub::fleet::ssh
