/*
 * Gives the fixed word for each SignKind and Origin.
 */
#include "provider_github/record.hpp"

namespace provider_github::record {

std::string_view word(SignKind kind) {
    switch (kind) {
        case SignKind::WranglerConfig:
            return "wrangler_config";
        case SignKind::VercelJson:
            return "vercel_json";
        case SignKind::VercelDeployment:
            return "vercel_deployment";
        case SignKind::Dockerfile:
            return "dockerfile";
        case SignKind::ComposeFile:
            return "compose_file";
        case SignKind::ShellConf:
            return "shell_conf";
    }
    // Reached only by a value outside the enumerators, which is given the same word as Dockerfile.
    return "dockerfile";
}

std::string_view word(Origin origin) {
    // Anything other than Tree gives "deployments", so a new Origin would need its own case here.
    return origin == Origin::Tree ? "tree" : "deployments";
}

}  // namespace provider_github::record
