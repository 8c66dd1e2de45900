#pragma once

// The secret the hub shares with its gateway: 32 bytes in a file that only
// its owner may read (mode 0600), sent first on every gateway connection so
// that the gateway serves the hub alone.

#include <expected>
#include <filesystem>
#include <string>

#include "fleet/credentials/secret.hpp"

namespace hub::fleet::sessions::tunnel {

inline constexpr std::size_t kGatewaySecretBytes = 32;

// The file's bytes, or why it cannot serve: "the file must hold exactly 32
// bytes", "the file must not be open to its group or others (mode 0600)" or
// the system's text of a failed read.
std::expected<credentials::secret::Secret, std::string> read_gateway_secret(
    const std::filesystem::path& path);

}  // namespace hub::fleet::sessions::tunnel
