#pragma once

// The link socket: the Unix socket on which the link agent, running as the
// hub's own user, hands in the streams that devices open to the hub. Each
// stream starts with a fixed 52-byte PROXY protocol version 2 header naming
// the device's address in the link mesh.

#include <sys/types.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "fleet/access/listen/error.hpp"

namespace hub::fleet::access::listen::link {

namespace asio = boost::asio;
using Unix = asio::local::stream_protocol;

inline constexpr std::size_t header_size = 52;

class LinkSocket {
  public:
    LinkSocket(Unix::acceptor acceptor, uid_t owner, std::string path)
        : acceptor_(std::move(acceptor)), owner_(owner), path_(std::move(path)) {}

    struct FromLink {
        Unix::socket stream;
        bool from_owner = false;
    };

    // The next stream, on `executor` (the stream's own strand).
    asio::awaitable<std::expected<FromLink, boost::system::error_code>> accept(
        const asio::any_io_executor& executor);

    uid_t owner() const { return owner_; }
    const std::string& path() const { return path_; }
    void close();

  private:
    Unix::acceptor acceptor_;
    uid_t owner_;
    std::string path_;
};

using FromLink = LinkSocket::FromLink;

// Makes the socket at `path`: its folder must be the hub user's own with no
// access for anyone else; a socket left by an earlier run is replaced, any
// other file is left alone and refused.
std::expected<LinkSocket, Error> link_socket(const asio::any_io_executor& executor,
                                             const std::string& path);

// Turns an I/O failure into LinkSocketFailed for `path`.
std::function<Error(const boost::system::error_code&)> unmade(const std::string& path);

// Reads and checks the header, leaving the stream at the byte after it. The
// stream is closed and nothing returned when the peer is another user or the
// header is short or wrong. The caller bounds it in time (by closing).
asio::awaitable<std::optional<asio::ip::tcp::endpoint>> named(FromLink& from);

namespace header {
// The device address (IPv6 source address and port) of a well-formed header
// whose source lies in the link mesh prefix fd50:454c:4b4f::/48.
std::optional<asio::ip::tcp::endpoint> device(std::span<const unsigned char, header_size> bytes);
}  // namespace header

}  // namespace hub::fleet::access::listen::link
