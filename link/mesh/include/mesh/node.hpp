#pragma once

// Mesh nodes: a hub (`Server`) that devices reach, and a device's `Client`
// bound to one hub. A node runs on a thread of its own (and seals and opens
// long records on a second); every awaitable here may be awaited from any
// executor and resumes there.
//
// A device first reaches its hub through the relay (the hub keeps a relay
// connection of its own), in a Noise XXpsk0 session carried inside relay
// messages. The hub then tells it the endpoints of its direct port; the
// first of them to complete a handshake becomes the direct carrier, and the
// streams move to it in order: the side that switches sends a hand-over as
// its last frame on the old carrier, and its peer reads the old carrier up
// to that frame before the new one. A carrier that is silent for 10 seconds
// (pings go out every 2) is dropped; dropping the carrier in use resets that
// peer's streams, and new streams take the other carrier. The direct port
// holds at most a quarter of the process's descriptors, and one address at
// most its share of them (mesh/intake.hpp); a handshake that does not finish
// in 10 seconds is closed.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/keys.hpp"

namespace pelko::link::mesh {

namespace asio = boost::asio;

inline constexpr auto ping_interval = std::chrono::seconds(2);
inline constexpr auto silence_limit = std::chrono::seconds(10);
// Bytes a stream, and all streams of one peer, may have in flight: the
// windows both sides start with.
inline constexpr std::uint32_t stream_window = 256 * 1024;
inline constexpr std::uint32_t peer_window = 4 * 1024 * 1024;
// What a node lets each stream have in flight towards it: it grants the
// rest beyond the first window as the stream opens, so that one stream
// keeps a fast path full while its records cross two threads each side.
inline constexpr std::uint32_t stream_window_granted = 1024 * 1024;
// How long a dial waits for the hub's listener to take the stream.
inline constexpr auto dial_deadline = std::chrono::seconds(10);

struct MeshError {
    enum class Kind {
        Closed,      // the node was closed
        TimedOut,    // no answer in time
        NoPath,      // no carrier to the peer
        Reset,       // the stream was reset (by the peer, or by a lost carrier)
        NoListener,  // nothing listens on that port of the hub
        PortInUse,   // a listener holds that port already
        BadOptions,  // a key, pre-shared key or relay is missing
    };
    Kind kind = Kind::Closed;
    friend bool operator==(const MeshError&, const MeshError&) = default;
};

std::string_view display(const MeshError& e);

struct RelayAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string code;  // shown in peer status
};

using Log = std::function<void(std::string_view)>;

class Stream;

namespace detail {
struct StreamState;
struct ListenerState;
class Core;
// Carries `stream` to and from the socket `fd` on the node's thread; takes
// the socket over.
asio::awaitable<void> carry(Stream stream, asio::generic::stream_protocol protocol, int fd);
}  // namespace detail

// One stream between two nodes: bytes both ways, each way ended on its own.
class Stream {
  public:
    Stream() = default;
    explicit Stream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}

    // Some bytes, or 0 at the end of what the peer sends.
    asio::awaitable<std::expected<std::size_t, MeshError>> read_some(asio::mutable_buffer into);
    // All of the bytes, waiting while the peer's windows are full.
    asio::awaitable<std::expected<void, MeshError>> write(asio::const_buffer bytes);
    // Ends this side's bytes; the peer reads the end.
    asio::awaitable<void> finish();
    // Resets the stream unless both ways have ended.
    void close();

    const PublicKey& peer() const;
    std::uint16_t local_port() const;
    std::uint16_t remote_port() const;
    explicit operator bool() const { return s_ != nullptr; }

  private:
    friend asio::awaitable<void> detail::carry(Stream, asio::generic::stream_protocol, int);
    std::shared_ptr<detail::StreamState> s_;
};

class Listener {
  public:
    Listener() = default;
    explicit Listener(std::shared_ptr<detail::ListenerState> s) : s_(std::move(s)) {}
    ~Listener();
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept = default;

    // The next stream a peer opened to this port, or Closed.
    asio::awaitable<std::expected<Stream, MeshError>> accept();
    void close();
    std::uint16_t port() const;

  private:
    std::shared_ptr<detail::ListenerState> s_;
};

struct PeerStatus {
    PublicKey key;
    std::string direct;  // the direct carrier's endpoint, empty without one
    std::string relay;   // the relay's code when a relayed carrier is up, else empty
    std::size_t streams = 0;
};

struct ServerOptions {
    KeyPair key;
    SecretKey psk;
    std::optional<RelayAddress> relay;
    // Asked on the node's thread with every peer's proven key.
    std::function<bool(const PublicKey&)> admit;
    Log log;
    // Warnings for the operator (connections the direct port refuses);
    // none: discarded.
    Log warn;
    // Where the direct port listens; its port is chosen by the system.
    std::string direct_host = "0.0.0.0";
    // When set, the endpoints told to devices instead of the direct port's
    // own (a forwarded port in front of it).
    std::optional<std::vector<std::string>> advertise;
};

class Server {
  public:
    static std::expected<std::shared_ptr<Server>, MeshError> start(ServerOptions options);
    ~Server();

    const PublicKey& key() const;
    // The direct port's endpoints as the hub tells them to devices.
    std::vector<std::string> endpoints() const;
    // Where the direct port listens.
    std::string listening() const;
    // Whether the relay connection is up now.
    bool relay_up() const;
    std::expected<Listener, MeshError> listen(std::uint16_t port);
    std::vector<PeerStatus> peers() const;
    // Drops a peer's carriers and streams; whether it had any.
    bool disconnect(const PublicKey& key);
    void close();

  private:
    explicit Server(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

struct ClientOptions {
    KeyPair key;
    PublicKey hub;
    SecretKey psk;
    RelayAddress relay;
    Log log;
};

struct Probe {
    std::chrono::nanoseconds latency{};
    std::string direct;  // the direct endpoint in use, empty when relayed
};

class Client {
  public:
    static std::expected<std::shared_ptr<Client>, MeshError> create(ClientOptions options);
    ~Client();

    // Brings the client up on first use and measures a round trip to the hub,
    // within `limit`.
    asio::awaitable<std::expected<std::chrono::nanoseconds, MeshError>> ping(
        std::chrono::steady_clock::duration limit);
    asio::awaitable<std::expected<Probe, MeshError>> probe(
        std::chrono::steady_clock::duration limit);
    asio::awaitable<std::expected<Stream, MeshError>> dial(
        std::uint16_t port, std::chrono::steady_clock::duration limit);
    // Whether the relay has taken this client in since it was made: a hub
    // that does not answer is then off or refuses, not out of reach.
    bool relay_answered() const;
    void close();

  private:
    explicit Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

namespace detail {

constexpr std::size_t copy_chunk = 64 * 1024;

}  // namespace detail

// Copies both ways between a stream and a socket until both directions
// end, ending each side's sending when its source ends, then closes both.
// A failure either way, or a reset of the stream, resets the stream and
// closes the socket. The copying runs on the node's thread (the socket
// moves there), so that a short exchange does not wait for a hand-off
// between threads per read and write; the caller resumes on its own
// executor once both directions are done.
template <class Socket>
asio::awaitable<void> copy(Stream stream, Socket socket) {
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    int fd = -1;
    if (!ec) {
        fd = socket.release(ec);
    }
    if (ec) {
        stream.close();
        socket.close(ec);
        co_return;
    }
    auto carrying = detail::carry(std::move(stream), asio::generic::stream_protocol(protocol), fd);
    co_await std::move(carrying);
}

}  // namespace pelko::link::mesh
