#include "fleet/access/listen/timed.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "fleet/access/listen/harness.hpp"

namespace {

using namespace listen_test;
namespace timed = hub::fleet::access::listen::timed;
using error_code = boost::system::error_code;

// Short: every wait below is for a completion, never for this limit.
constexpr auto stall = 20ms;

// More than the kernel holds between two sockets whose buffers are at
// their least, so a write of it blocks for good when nobody reads.
constexpr std::size_t unread_size = 16 << 20;

// A connected pair on loopback whose client never reads: both buffers on
// the way are at their least (the client's set before it connects, so its
// window starts small).
struct Unread {
    asio::io_context io;
    tcp::socket client{io};
    tcp::socket server{io};

    Unread() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.open(tcp::v4());
        const int least = 1;
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    }

    // Runs the context until nothing is left to do.
    void run() {
        io.restart();
        io.run();
    }
};

// What the server side of a pair saw, step by step.
struct Seen {
    error_code handshake;
    error_code write;
    std::size_t written = 0;
    error_code close;
};

// Writes `bytes` whole, or until the write fails.
template <class Stream>
asio::awaitable<void> write_all(Stream* stream, const std::string* bytes, Seen* seen) {
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(*bytes),
                                              asio::as_tuple(asio::use_awaitable));
    seen->write = ec;
    seen->written = n;
}

// The server's side of a TLS connection whose client never reads: the
// handshake, a write of `bytes`, then the close.
asio::awaitable<void> serve_unread(asio::ssl::stream<timed::Holding<tcp::socket>>* stream,
                                   const std::string* bytes, Seen* seen) {
    auto [shaken] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
    seen->handshake = shaken;
    if (shaken) {
        co_return;
    }
    co_await write_all(stream, bytes, seen);
    auto [closed] = co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
    seen->close = closed;
}

// A write the client never takes fails with "timed out" once the limit
// passed without progress; the write after it fails at once the same way,
// through the handler and never inside the call that starts it.
TEST(Holding, FailsEveryWriteAfterOneStalled) {
    Unread pair;
    timed::Holding<tcp::socket> held(std::move(pair.server), stall);
    const std::string big(unread_size, 'x');
    Seen seen;
    asio::co_spawn(pair.io, write_all(&held, &big, &seen), asio::detached);
    pair.run();
    EXPECT_EQ(seen.write, asio::error::timed_out) << seen.write.message();
    EXPECT_LT(seen.written, big.size());
    EXPECT_TRUE(held.stalled());

    bool completed = false;
    error_code next;
    std::size_t written = 1;
    held.async_write_some(asio::buffer(big.data(), 1), [&](error_code ec, std::size_t n) {
        completed = true;
        next = ec;
        written = n;
    });
    EXPECT_FALSE(completed) << "completed inside the call";
    pair.run();
    EXPECT_TRUE(completed);
    EXPECT_EQ(next, asio::error::timed_out) << next.message();
    EXPECT_EQ(written, 0u);
}

// A signed-out connection being answered whose client reads nothing of
// its answer offers its slot as one that gave nothing once a write stood
// blocked for unread_answer, and as one being answered again once its
// client reads and a write completes.
TEST(Holding, OffersAnAnswerLeftUnreadAsNothingGivenUntilItsClientReads) {
    namespace slots = hub::fleet::access::listen::slots;
    Unread pair;
    auto pool = slots::Slots::make(4, 4);
    auto slot = pool->take(asio::ip::address_v4::loopback());
    ASSERT_TRUE(slot);
    timed::Holding<tcp::socket> held(std::move(pair.server), 30s, std::move(*slot));
    held.offer_until_signed_in();
    held.heard();
    ASSERT_EQ(pool->offered(slots::Standing::Heard), 1u);
    const std::string big(unread_size, 'x');
    Seen seen;
    asio::co_spawn(pair.io, write_all(&held, &big, &seen), asio::detached);
    const auto until = std::chrono::steady_clock::now() + 20s;
    const auto run_until = [&](slots::Standing standing, bool read) {
        std::vector<char> room(64 << 10);
        while (pool->offered(standing) != 1 && std::chrono::steady_clock::now() < until) {
            pair.io.restart();
            pair.io.run_for(10ms);
            if (read) {
                error_code ignored;
                pair.client.non_blocking(true);
                (void)pair.client.read_some(asio::buffer(room), ignored);
            }
        }
        return pool->offered(standing) == 1;
    };
    EXPECT_TRUE(run_until(slots::Standing::SignedOut, false)) << "offered as nothing given";
    EXPECT_EQ(pool->offered(slots::Standing::Heard), 0u);
    EXPECT_TRUE(run_until(slots::Standing::Heard, true)) << "offered as being answered again";
    EXPECT_EQ(pool->offered(slots::Standing::SignedOut), 0u);
    pair.client.close();
    pair.run();
}

// Under TLS the close that follows a stalled write sends close_notify
// through the same stream: the close fails with "timed out" too.
TEST(Holding, FailsTheTlsCloseAfterAStalledWrite) {
    const auto dir = temp_folder("pelko-timed");
    const auto files = make_certificate(dir, "hub");
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    server_tls.use_certificate_chain_file(files.certificate);
    server_tls.use_private_key_file(files.key, asio::ssl::context::pem);
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    std::filesystem::remove_all(dir);

    Unread pair;
    asio::ssl::stream<timed::Holding<tcp::socket>> server(
        timed::Holding<tcp::socket>(std::move(pair.server), stall), server_tls);
    asio::ssl::stream<tcp::socket> client(std::move(pair.client), client_tls);
    const std::string big(unread_size, 'x');
    Seen seen;
    error_code client_shaken = asio::error::in_progress;
    client.async_handshake(asio::ssl::stream_base::client,
                           [&](error_code ec) { client_shaken = ec; });
    asio::co_spawn(pair.io, serve_unread(&server, &big, &seen), asio::detached);
    pair.run();
    ASSERT_FALSE(seen.handshake) << seen.handshake.message();
    ASSERT_FALSE(client_shaken) << client_shaken.message();
    EXPECT_EQ(seen.write, asio::error::timed_out) << seen.write.message();
    EXPECT_TRUE(server.next_layer().stalled());
    EXPECT_EQ(seen.close, asio::error::timed_out) << seen.close.message();
}

}  // namespace
