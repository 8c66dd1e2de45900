#pragma once

// Reading the certificate a site presents: one TLS handshake that accepts
// any chain (the handshake's signatures are still checked against the
// leaf's key), and the leaf's fingerprint.

#include <chrono>
#include <expected>
#include <string>

#include "web_view/trust.hpp"

namespace pelko_desktop::web_view {

inline constexpr auto certificate_limit = std::chrono::seconds(10);

// Blocking: resolution, connection and handshake within the limit in all.
std::expected<Fingerprint, Error> read_leaf(const PinnedOrigin& origin,
                                            std::chrono::milliseconds limit);

// What a site presents, and whether the system's default store trusts it
// for that host.
struct Site {
    Fingerprint leaf;
    std::string der;
    bool trusted = false;
};

std::expected<Site, Error> read_site(const PinnedOrigin& origin, std::chrono::milliseconds limit);

}  // namespace pelko_desktop::web_view
