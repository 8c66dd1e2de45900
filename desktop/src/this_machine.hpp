#pragma once

// Facts about this computer for adding it as a device: its name, the user's
// login name, the system, its address on the hub's mesh VPN (from the
// Tailscale client, when logged in to the hub's coordination server) and
// whether SSH answers there.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace pelko_desktop::this_machine {

struct ThisMachine {
    std::string name;
    std::string user;
    std::string os = "LINUX";
    std::optional<std::string> vpn_address;
    bool ssh_listening = false;
};

json::Value to_json(const ThisMachine& machine);

inline constexpr std::array<const char*, 3> client_paths = {
    "/usr/bin/tailscale", "/usr/sbin/tailscale", "/usr/local/bin/tailscale"};

// The host name up to its first dot, trimmed; empty when there is none.
std::string computer_name_of(std::string_view host_name);

// From the client's two answers, the first address in 100.64.0.0/10.
std::optional<std::string> own_address_of(std::string_view prefs, std::string_view status,
                                          std::string_view login_server);

// Blocks: asks the client, probes SSH, reads the names.
ThisMachine read(std::string_view login_server);

}  // namespace pelko_desktop::this_machine
