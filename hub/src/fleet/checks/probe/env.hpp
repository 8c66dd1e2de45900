#pragma once

// What the probes of one attempt share: the outgoing address policy, the
// LocalAPI proxy of the hub's own mesh node and the attempt's instant.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "clock.hpp"
#include "fleet/targets/targets.hpp"

namespace hub::fleet::checks::probe {

struct ProbeEnv {
    // Host and port of the LocalAPI proxy; absent unless configured.
    std::optional<std::string> localapi;
    std::shared_ptr<const targets::AddressPolicy> policy;
    // Certificates and registrations are judged against this instant.
    clock::Instant now;
    // Fixed answers for host names, by lower-case name. Always empty in the
    // hub: tests fill it so that names lead to their netns hosts.
    targets::Overrides names;
    // Set while the target's name is being looked up, when someone asks:
    // a probe cut short meanwhile failed for its name.
    std::shared_ptr<std::atomic<bool>> looking_up;

    ProbeEnv(targets::AddressPolicy p, clock::Instant at)
        : policy(std::make_shared<const targets::AddressPolicy>(std::move(p))), now(at) {}
};

}  // namespace hub::fleet::checks::probe
