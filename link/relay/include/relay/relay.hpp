#pragma once

// The mesh relay: carries messages between nodes that cannot reach each
// other directly. Each client proves its key in a Noise XX handshake and is
// then reachable by that key; the newest connection of a key replaces an
// older one. Each client has a bounded queue of what waits for it: a client
// that falls that far behind is disconnected, so that no sender waits on a
// slow receiver. The relay sees only the nodes' end-to-end encrypted
// messages.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "mesh/keys.hpp"

namespace pelko::link::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What may wait for one client before it is disconnected.
inline constexpr std::size_t default_queue_limit = 16 * 1024 * 1024;

struct Options {
    std::size_t queue_limit = default_queue_limit;
};

class Relay {
  public:
    // Serves the acceptor's connections on its executor, which must run one
    // thing at a time (one thread, or a strand). The relay's own key is made
    // fresh: clients do not pin it.
    static std::shared_ptr<Relay> start(tcp::acceptor acceptor, Options options = {});
    virtual ~Relay() = default;

    // Closes the listener and every client.
    virtual void stop() = 0;
    virtual tcp::endpoint local_endpoint() const = 0;
    virtual const mesh::PublicKey& key() const = 0;
};

}  // namespace pelko::link::relay
