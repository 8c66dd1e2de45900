/*
 * Two coroutines talk over a connected pair of local sockets on one io_context: the server end
 * wraps its socket in an AnyStream, the client end uses its socket bare. Neither runs before
 * io.run(), which returns once both have finished, so what they write into the test's locals is
 * read only afterwards.
 */
#include "http/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using hub::http::AnyStream;

// A WebSocket runs over the erased stream exactly as over the socket itself:
// handshake, a message each way and the close handshake.
TEST(AnyStream, CarriesAWebSocketBothWays) {
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);

    std::string server_got, client_got;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            websocket::stream<AnyStream> ws(AnyStream(std::move(a)));
            co_await ws.async_accept(asio::use_awaitable);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, asio::use_awaitable);
            server_got = beast::buffers_to_string(buf.data());
            // The temporary string lives until the whole co_await expression ends, so its bytes
            // outlast the write.
            co_await ws.async_write(asio::buffer(std::string("pong")), asio::use_awaitable);
            buf.clear();
            boost::system::error_code ec;
            // This read meets the client's close frame, answers it and completes with
            // error::closed. Without redirect_error it would throw, the detached spawn would drop
            // the exception, and `closed` would stay false.
            co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
            closed = ec == websocket::error::closed;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            websocket::stream<asio::local::stream_protocol::socket> ws(std::move(b));
            co_await ws.async_handshake("localhost", "/", asio::use_awaitable);
            co_await ws.async_write(asio::buffer(std::string("ping")), asio::use_awaitable);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, asio::use_awaitable);
            client_got = beast::buffers_to_string(buf.data());
            // Completes only once the server has answered the close, which its second read does.
            co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(server_got, "ping");
    EXPECT_EQ(client_got, "pong");
    EXPECT_TRUE(closed);
}

}  // namespace
