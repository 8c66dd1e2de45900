/*
 * Builds the command lists for new mesh computers; the router and personal variants differ only in
 * the arguments they pass to steps.
 */
#include "fleet/vpn/steps.hpp"

namespace hub::fleet::vpn::steps {

std::vector<std::string> steps(std::string_view extra) {
    return {
        R"(sudo bash -c 'umask 077; read -rsp "Pre-auth key: " K; echo; printf "%s" "$K" > /run/pelko-preauth')",
        "sudo tailscale up --login-server " + std::string(kLoginServer) +
            " --auth-key=file:/run/pelko-preauth " + std::string(extra),
        "sudo rm -f /run/pelko-preauth",
    };
}

std::vector<std::string> router(std::string_view policy_site, const Network& subnet) {
    return steps("--advertise-routes=" + subnet.truncated().to_string() + " --hostname " +
                 std::string(policy_site) + "-router");
}

std::vector<std::string> personal() {
    return steps("--accept-routes");
}

}  // namespace hub::fleet::vpn::steps
