#pragma once

// A TCP connection after its Noise handshake: length-prefixed handshake
// messages first, then sealed records both ways. One task may read while
// another writes; the socket's executor must run them one at a time.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "mesh/keys.hpp"
#include "mesh/noise.hpp"

namespace pelko::link::mesh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The whole handshake of a carrier, from its first message to its last.
inline constexpr auto handshake_deadline = std::chrono::seconds(10);

struct LinkError {
    enum class Kind {
        Closed,    // the peer ended the connection
        TimedOut,  // the handshake did not finish in time
        Refused,   // the handshake failed, or the peer's key was not admitted
        Broken,    // the peer sent bytes that do not frame or do not open
        Io,        // the connection failed
    };
    Kind kind = Kind::Closed;
    friend bool operator==(const LinkError&, const LinkError&) = default;
};

std::string_view display(const LinkError& e);

// Reads length-prefixed messages from a socket, keeping what came after.
class FrameReader {
  public:
    FrameReader();
    // The next message; valid until the next call, and the caller's to
    // change in place until then.
    asio::awaitable<std::expected<std::span<std::uint8_t>, LinkError>> next(tcp::socket* socket);

  private:
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class SecureSocket {
  public:
    SecureSocket(tcp::socket socket, FrameReader reader, Transport transport);

    // The next record's text, in place of what `out` held.
    asio::awaitable<std::expected<void, LinkError>> read(std::vector<std::uint8_t>& out);
    // Seals each text as a record of its own and writes them in one go.
    asio::awaitable<std::expected<void, LinkError>> write(
        std::span<const std::span<const std::uint8_t>> texts);
    asio::awaitable<std::expected<void, LinkError>> write(std::span<const std::uint8_t> text);

    // The steps of both, so that sealing and opening may run on another
    // thread than the socket's: seal_all() seals each text as a record into
    // one of the socket's two buffers, which send_sealed() writes in the
    // order they were sealed, so that the next write may be sealed while the
    // last goes out (never two ahead); open_record() opens a record
    // next_record() gave where it lies. Neither pair may run beside itself.
    std::expected<void, LinkError> seal_all(std::span<const std::span<const std::uint8_t>> texts);
    asio::awaitable<std::expected<void, LinkError>> send_sealed();
    // Writes the last sealed write while `sealing` seals the next; the first
    // failure of the two.
    asio::awaitable<std::expected<void, LinkError>> send_sealed_beside(
        asio::awaitable<std::expected<void, LinkError>> sealing);
    asio::awaitable<std::expected<std::span<std::uint8_t>, LinkError>> next_record();
    std::expected<std::span<std::uint8_t>, LinkError> open_record(std::span<std::uint8_t> record);

    const PublicKey& remote() const { return transport_.remote(); }
    tcp::socket& socket() { return socket_; }
    void close();

  private:
    tcp::socket socket_;
    FrameReader reader_;
    Transport transport_;
    std::array<std::vector<std::uint8_t>, 2> out_;
    std::array<std::size_t, 2> sealed_{};
    std::size_t filling_ = 0;
    std::size_t sending_ = 0;
};

// Asked with the peer's proven key before a responder carries anything.
using Admission = std::function<bool(const PublicKey&)>;

// Runs the handshake of `options` over a connected socket within
// `handshake_deadline`. A responder that cannot read a message, or whose
// admission refuses the key, closes the connection without a word.
asio::awaitable<std::expected<SecureSocket, LinkError>> secure(tcp::socket socket,
                                                               HandshakeOptions options,
                                                               Admission admit);

}  // namespace pelko::link::mesh
