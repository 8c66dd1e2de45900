#pragma once

// Reads of a socket that do not ask for bytes that are not there: after a
// read that came up short, the next one waits for the socket to turn
// readable first, where a read tried at once would find nothing and cost a
// system call for each exchange.

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <tuple>

namespace pelko::link::mesh::detail {

namespace asio = boost::asio;

// What the socket holds now, without waiting: the bytes read, or an error
// (eof at the end of the peer's bytes, would_block when there are none yet).
inline std::size_t read_now(int fd, asio::mutable_buffer into, boost::system::error_code& ec) {
    for (;;) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0 || (n == 0 && into.size() == 0)) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        ec = (errno == EAGAIN || errno == EWOULDBLOCK)
                 ? boost::system::error_code(asio::error::would_block)
                 : boost::system::error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

// Some bytes of the socket, as its async_read_some gives them. The reactor
// reports a socket's readiness once per change (edge-triggered), so after a
// read that came up short (`*drained` set) the next one waits for readiness
// first, where a read tried at once would find nothing and cost a system call
// for each exchange. That is sound only while nothing let the reactor run in
// between: a caller that waited on anything else since its last read clears
// `*drained`, and the read is then tried at once.
template <class Socket>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_ready(
    Socket* socket, asio::mutable_buffer into, bool* drained) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!*drained) {
        n = read_now(socket->native_handle(), into, ec);
        if (ec != asio::error::would_block) {
            *drained = !ec && n < into.size();
            co_return std::make_tuple(ec, n);
        }
    }
    for (;;) {
        auto waiting =
            socket->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        auto [waited] = co_await std::move(waiting);
        if (waited) {
            *drained = false;
            co_return std::make_tuple(waited, std::size_t{0});
        }
        n = read_now(socket->native_handle(), into, ec);
        if (ec == asio::error::would_block) {
            // A read before the wait took the bytes it was told of.
            continue;
        }
        *drained = !ec && n < into.size();
        co_return std::make_tuple(ec, n);
    }
}

}  // namespace pelko::link::mesh::detail
