#pragma once

// The hub's mesh node and a device's mesh client, as the link agent sees
// them: starting a hub on a relay and checking that the relay carries its
// messages, its listeners, its peers' paths and disconnecting them; a
// device bound to one hub address that registers, measures its path and
// dials the hub's ports.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/node.hpp"
#include "tunnel/address.hpp"
#include "tunnel/error.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/relay.hpp"

namespace pelko::link::tunnel {

namespace asio = boost::asio;

// How long the relay check waits for the probe's ping.
inline constexpr auto relay_check_deadline = std::chrono::seconds(10);
// The longest one probe of the relay check waits before the check looks
// whether its caller gave up; a session being set up carries on meanwhile.
inline constexpr auto relay_check_look = std::chrono::milliseconds(500);

enum class PathKind { Direct, Relayed, None };
// "direct", "relayed", "none".
std::string_view text(PathKind k);

struct Path {
    PathKind kind = PathKind::None;
    std::string relay;  // the relay's code on a relayed path
    std::chrono::nanoseconds latency{};
};

// The mesh's debug output.
using Logf = std::function<void(std::string_view)>;

struct HubConfig {
    PrivateKey key;
    PresharedKey psk;
    Relay relay;  // none: the mesh would choose, and it has no relay map to choose from
    std::string relay_map_url;
    std::function<bool(const DeviceKey&)> admit;
    Logf debug;
    // Warnings for the operator: connections the direct port refuses.
    Logf warn;
    // Where the direct port listens.
    std::string direct_host = "0.0.0.0";
    // True once the caller gives up the start (a stop asked for while the
    // relay check runs); none: only the deadline ends it early.
    std::function<bool()> given_up;
};

class Hub {
  public:
    // Starts the node, with the relay check bounded by `deadline` too.
    static asio::awaitable<std::expected<std::shared_ptr<Hub>, Error>> start(
        HubConfig config, std::chrono::steady_clock::time_point deadline);
    ~Hub();

    std::expected<mesh::Listener, mesh::MeshError> listen(std::uint16_t port);
    std::map<DeviceKey, Path> paths() const;
    bool disconnect(const DeviceKey& key);
    void close();

    const Relay& relay() const { return relay_; }
    // Where the direct port listens, host:port.
    std::string listening() const { return server_->listening(); }
    // The hub's address on its relay.
    Address address() const;

  private:
    struct Probe {
        std::mutex mu;
        std::optional<DeviceKey> key;
        // Probes of checks that ended: a late handshake of theirs is refused
        // without asking the agent.
        std::vector<DeviceKey> retired;
    };
    Hub() = default;

    std::shared_ptr<mesh::Server> server_;
    Relay relay_;
    PrivateKey key_;
    PresharedKey psk_;
    std::shared_ptr<Probe> probe_;
};

class Device {
  public:
    // Nothing is sent yet.
    static std::expected<std::shared_ptr<Device>, Error> create(const PrivateKey& key,
                                                                std::string_view hub_address,
                                                                Logf debug);
    ~Device();

    // Brings the client up and reaches the hub once.
    asio::awaitable<std::expected<void, Error>> register_once(
        std::chrono::steady_clock::duration limit);
    asio::awaitable<std::expected<Path, Error>> path(std::chrono::steady_clock::duration limit);
    asio::awaitable<std::expected<mesh::Stream, mesh::MeshError>> dial(
        std::uint16_t port, std::chrono::steady_clock::duration limit);
    // The relay it reaches the hub through, and whether that relay has
    // taken it in yet.
    const mesh::RelayAddress& relay() const { return relay_; }
    bool relay_answered() const { return client_ && client_->relay_answered(); }
    void close();

  private:
    Device() = default;
    std::shared_ptr<mesh::Client> client_;
    mesh::RelayAddress relay_;
};

// The mesh's view of a relay record: its first node that carries messages.
std::optional<mesh::RelayAddress> relay_address(const Relay& relay);

}  // namespace pelko::link::tunnel
