#pragma once

// The control verbs of the hub form on its stores: the devices and invites
// verbs, status and address.show. What the mesh adds (paths, streams and
// their closing) comes through the hooks; without a mesh every path is
// "none" and no stream is open.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "control/control.hpp"
#include "devices/devices.hpp"
#include "invites/invites.hpp"
#include "tunnel/address.hpp"
#include "tunnel/relay.hpp"

namespace pelko::link::program {

struct MeshPath {
    std::string path = "none";  // "direct", "relayed" or "none"
    std::string relay;          // the relay's code of a relayed path
};

struct HubVerbs {
    devices::Store* devices = nullptr;
    invites::Store* invites = nullptr;
    devices::Clock now;
    // The hub's running mesh address, with its pre-shared key.
    std::function<tunnel::Address()> address;
    // The code of the relay the running hub uses; empty when none.
    std::function<std::string()> relay;
    // Where that relay is, host:port; empty when none.
    std::function<std::string()> relay_at;
    // The relay announced next; none when nothing is.
    std::function<tunnel::Relay()> next_relay;
    std::function<MeshPath(const devices::DeviceKey&)> path_of;
    std::function<int(const devices::DeviceKey&)> streams_of;
    // Closes the streams of a revoked device's keys; gives how many.
    std::function<int(const devices::Device&)> disconnect;
    // When set, revokes in place of the store and disconnect: the hub link
    // removes the device, cuts off both its keys and logs it.
    std::function<std::expected<int, devices::Error>(const devices::DeviceKey&)> revoke;
    invites::Random random = invites::system_random;
};

std::shared_ptr<const control::Verbs> hub_verbs(std::shared_ptr<const HubVerbs> hub);

}  // namespace pelko::link::program
