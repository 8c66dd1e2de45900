#pragma once

// The hub's vault key file (32 random bytes in base64) and the secret it
// shares with its gateway (32 random bytes as they are).

#include <filesystem>

#include "failure.hpp"

namespace pelko::local_hub {

// Writes a new key (mode 0600); an existing file is never replaced.
Result<void> make_vault_key(const std::filesystem::path& file);

// Writes a new gateway secret (mode 0600); an existing file is never
// replaced.
Result<void> make_gateway_secret(const std::filesystem::path& file);

}  // namespace pelko::local_hub
