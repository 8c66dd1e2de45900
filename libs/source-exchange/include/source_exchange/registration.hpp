#pragma once

// The records of a source App's registration: the App a manifest conversion
// made, an installation of it, and a minted installation token.

#include <chrono>
#include <cstdint>
#include <string>

#include "source_exchange/secret.hpp"

namespace source_exchange {

using Instant = std::chrono::system_clock::time_point;

struct AppOwner {
    std::string login;
    std::uint64_t id = 0;
    bool organisation = false;
};

struct Converted {
    std::string slug;
    AppOwner owner;
    SecretText pem;  // the App's private key
    std::uint64_t app_id = 0;
};

struct Installation {
    std::uint64_t id = 0;
    std::uint64_t app_id = 0;
    std::uint64_t account_id = 0;
    bool suspended = false;
    friend bool operator==(const Installation&, const Installation&) = default;
};

struct InstallationToken {
    SecretText token;
    Instant expires_at;
};

enum class ManifestHook : std::uint8_t { HubAddress, Absent, Placeholder };

struct ManifestInput {
    std::string name;
    std::string origin;  // the hub's public origin, without a path
    ManifestHook hook = ManifestHook::Absent;
};

}  // namespace source_exchange
