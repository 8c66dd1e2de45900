#pragma once

// The hub form: the hub's mesh node beside the hub server, its permitted
// devices and invites, the hand-off of device streams and the control
// verbs, from the state folder's opening to the stop.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.hpp"
#include "hublink/hublink.hpp"
#include "log.hpp"
#include "run.hpp"
#include "statedir/statedir.hpp"

namespace pelko::link::program {

// The bound of the hub link's start.
inline constexpr std::chrono::seconds hub_start_limit{30};

std::expected<void, FormError> run_hub(std::vector<std::string> args, const Streams& streams);

// The relay verbs and address.public: relay.show, relay.announce and
// relay.switch read and rewrite hub.json under one lock, so that an
// announce and a switch cannot lose each other's change; relay.switch
// refuses while a permitted device has not read the announced relay, and
// otherwise requests the stop once its reply is on its way.
struct RelayVerbs {
    const statedir::Dir* dir = nullptr;
    std::shared_ptr<hublink::Link> link;
    std::shared_ptr<control::Stop> stop;
    std::shared_ptr<Log> log;  // none: the switch is not logged
};
void add_relay_verbs(control::Verbs& verbs, std::shared_ptr<RelayVerbs> relay);

}  // namespace pelko::link::program
