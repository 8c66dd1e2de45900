#pragma once

// The mesh relay: carries messages between nodes that cannot reach each
// other directly. Each client proves its key in a Noise XX handshake and is
// then reachable by that key; the newest connection of a key replaces an
// older one. What waits for a client is queued per sender and sent in turn,
// each sender within a budget: past it the sender's messages to that client
// are dropped, so that no sender can push a client off the relay and no
// slow client holds a sender up. Connections are capped in all and per
// address, and a client that says nothing for a while is closed. The relay
// sees only the nodes' end-to-end encrypted messages.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "mesh/keys.hpp"

namespace pelko::link::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What may wait for one client in all, and from one sender; a sender may
// have twice a mesh peer's window in flight to one client.
inline constexpr std::size_t default_queue_limit = 16 * 1024 * 1024;
inline constexpr std::size_t default_sender_budget = 8 * 1024 * 1024;
// A client that sends nothing for this long is closed; nodes ping their
// relay every 2 seconds.
inline constexpr auto default_idle_limit = std::chrono::seconds(15);
// Threads that open and seal the relay's long records beside its own.
inline constexpr std::size_t default_sealers = 4;
// Descriptors the relay keeps back from its connections: its listener, its
// event loop, and the one that takes a refused connection to close it.
inline constexpr std::size_t kept_descriptors = 16;

struct Options {
    std::size_t queue_limit = default_queue_limit;
    std::size_t sender_budget = default_sender_budget;
    std::chrono::steady_clock::duration idle_limit = default_idle_limit;
    // Connections held at once, handshakes included; 0: the descriptor
    // limit less kept_descriptors.
    std::size_t connections = 0;
    // Threads that open and seal long records (at least one).
    std::size_t sealers = default_sealers;
    // Warnings for the operator (refused connections, dropped messages);
    // none: discarded.
    std::function<void(std::string_view)> warn;
};

class Relay {
  public:
    // Takes the acceptor over and serves its connections on threads of its
    // own: one holds the clients and their queues, the sealers open and seal
    // their long records. The relay's own key is made fresh: clients do not
    // pin it. Dropping the last handle stops it.
    static std::shared_ptr<Relay> start(tcp::acceptor acceptor, Options options = {});
    virtual ~Relay() = default;

    // Closes the listener and every client, and ends the relay's threads
    // once what they hold is done; not from a warning.
    virtual void stop() = 0;
    virtual tcp::endpoint local_endpoint() const = 0;
    virtual const mesh::PublicKey& key() const = 0;
};

}  // namespace pelko::link::relay
