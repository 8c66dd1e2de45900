#pragma once

// The agent's identity in its state folder: the hub's mesh key, pre-shared
// key and relays in hub.json, or a device's key, its hub's address and its
// key renewal state in device.json. A missing file gives a fresh identity;
// a damaged one is refused and left as it is.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "statedir/statedir.hpp"
#include "tunnel/address.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/relay.hpp"

namespace pelko::link::identity {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view hub_file = "hub.json";
inline constexpr std::string_view device_file = "device.json";

// Loading and saving fail with the state folder's errors (a damaged file is
// its Damaged kind with the file's name).
template <class T>
using Result = std::expected<T, statedir::Error>;

// Switching without an announced relay.
struct NoRelayAnnounced {
    static constexpr std::string_view text = "identity: no relay is announced";
};

struct Hub {
    tunnel::PrivateKey key;
    tunnel::PresharedKey psk;
    tunnel::Relay relay;       // none until the first start has chosen one
    tunnel::Relay next_relay;  // announced to the devices, not yet switched to

    Hub clone() const { return Hub{key.clone(), psk.clone(), relay, next_relay}; }

    // The hub with its next relay made current; nothing is saved.
    std::expected<Hub, NoRelayAnnounced> switched() const;
    Result<void> save(const statedir::Dir& dir) const;
};

// Reads hub.json; without one, makes a new key and pre-shared key without
// relays and saves them first.
Result<Hub> load_hub(const statedir::Dir& dir);

struct Device {
    tunnel::PrivateKey key;
    tunnel::Address hub;          // empty until the device joined
    std::string hub_name;         // a domain whose TXT records hold the hub's address
    tunnel::Address next_hub;     // the hub's address on its announced next relay
    Time expires{};               // zero: the hub has not told it
    tunnel::PrivateKey next_key;  // zero: no renewal under way

    Device clone() const {
        return Device{key.clone(),      hub.clone(), hub_name,
                      next_hub.clone(), expires,     next_key.clone()};
    }
    Result<void> save(const statedir::Dir& dir) const;
};

// Reads device.json; without one, makes a new key alone and saves it first.
Result<Device> load_device(const statedir::Dir& dir);

}  // namespace pelko::link::identity
