#pragma once

// The set-up commands for a new mesh computer: the key is typed at a prompt
// into an owner-only file, handed to the mesh client by that file, and the
// file removed. No command holds the key.

#include <string>
#include <string_view>
#include <vector>

#include "fleet/vpn/network.hpp"

namespace hub::fleet::vpn::steps {

// The coordination server every pelko node logs in to; `vpnLoginServer`
// answers the same.
inline constexpr std::string_view kLoginServer = "https://vpn.pelko.dev";

// The three commands with the kind's extra arguments on the second.
std::vector<std::string> steps(std::string_view extra);
// A site router's: its subnet advertised, named after the policy site.
std::vector<std::string> router(std::string_view policy_site, const Network& subnet);
// One of the operator's own computers.
std::vector<std::string> personal();

}  // namespace hub::fleet::vpn::steps
