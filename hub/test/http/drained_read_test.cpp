#include "http/drained_read.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace hub::http::detail {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the client does between its pieces.
enum class Then {
    Send,        // the next piece at once
    Pause,       // the next piece a little later, the reader waiting for it
    AfterARead,  // the next piece once the reader took the last, before it reads again
};

struct Piece {
    std::string bytes;
    Then then = Then::Send;
};

// Every byte sent reaches the reader, however the reads and the bytes meet:
// a read that found the socket empty must not miss what comes after it.
TEST(DrainedRead, ReadsEveryByteWhateverTheReadsFoundBefore) {
    struct Case {
        const char* name;
        std::vector<Piece> pieces;  // the client closes after the last
        std::size_t room;           // of each read
    };
    const Case cases[] = {
        {"bytes after a pause", {{"abc", Then::Pause}, {"defg"}}, 64},
        {"reads that fill their room, the rest there already", {{"0123456789"}}, 4},
        {"bytes sent while the reader handles a short read",
         {{"head", Then::AfterARead}, {"next"}},
         64},
        {"a room filled exactly, then bytes after a pause", {{"1234", Then::Pause}, {"56"}}, 4},
        {"the end of the stream after a short read", {{"xy", Then::Pause}}, 64},
    };
    for (const auto& c : cases) {
        for (const bool told : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (told ? ", the kernel telling what is left" : ""));
            asio::io_context io;
            tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
            tcp::socket client(io);
            client.connect(acceptor.local_endpoint());
            tcp::socket server = acceptor.accept();
            if (told) {
                tell_what_is_left(server);
            }

            std::string got;
            boost::system::error_code end;
            std::size_t total = 0;
            for (const auto& piece : c.pieces) {
                total += piece.bytes.size();
            }
            std::promise<void> read_one;
            std::promise<void> sent_next;
            std::promise<void> read_all;
            auto sent_next_seen = sent_next.get_future();
            const bool handshake = c.pieces.front().then == Then::AfterARead;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    std::vector<char> room(c.room);
                    for (int reads = 0;; ++reads) {
                        auto reading = async_read_drained(server, asio::buffer(room),
                                                          asio::as_tuple(asio::use_awaitable));
                        auto [ec, n] = co_await std::move(reading);
                        got.append(room.data(), n);
                        if (!ec && got.size() == total) {
                            read_all.set_value();
                        }
                        if (ec) {
                            end = ec;
                            co_return;
                        }
                        if (handshake && reads == 0) {
                            // The next bytes come in while this reader has not
                            // started its next read.
                            read_one.set_value();
                            sent_next_seen.wait();
                        }
                    }
                },
                asio::detached);
            std::thread reader([&io] { io.run_for(10s); });

            std::string sent;
            for (const auto& piece : c.pieces) {
                asio::write(client, asio::buffer(piece.bytes));
                sent += piece.bytes;
                if (piece.then == Then::Pause) {
                    std::this_thread::sleep_for(20ms);  // the client pausing
                } else if (piece.then == Then::AfterARead) {
                    read_one.get_future().wait();
                }
            }
            if (handshake) {
                sent_next.set_value();
            }
            // Everything arrives while the connection stays open: the end of the
            // stream would wake a reader that waits for bytes already there.
            EXPECT_EQ(read_all.get_future().wait_for(5s), std::future_status::ready);
            client.shutdown(tcp::socket::shutdown_send);
            reader.join();
            EXPECT_EQ(got, sent);
            EXPECT_EQ(end, asio::error::eof);
        }
    }
}

// A client that sends its last bytes and the end of its stream together
// (one segment: `nc -N`, a script's request then its close) is told the end
// by the next read, not left waiting for an edge that never comes.
TEST(DrainedRead, EndOfTheStreamThatCameWithTheLastBytesEndsTheNextRead) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t room;
        bool told;
    };
    const Case cases[] = {
        {"room to spare", "GET / HTTP/1.1\r\n\r\n", 64, true},
        {"room to spare, asio's own count", "GET / HTTP/1.1\r\n\r\n", 64, false},
        {"room filled exactly", "abcd", 4, true},
        {"reads that fill their room, the rest there already", "0123456789", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        if (c.told) {
            tell_what_is_left(server);
        }
        // Held back until the end is sent, the bytes and the end go in one
        // segment.
        const int cork = 1;
        ASSERT_EQ(::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork),
                  0);
        asio::write(client, asio::buffer(c.bytes));
        client.shutdown(tcp::socket::shutdown_send);

        std::string got;
        boost::system::error_code end;
        std::promise<void> ended;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::vector<char> room(c.room);
                for (;;) {
                    auto reading = async_read_drained(server, asio::buffer(room),
                                                      asio::as_tuple(asio::use_awaitable));
                    auto [ec, n] = co_await std::move(reading);
                    got.append(room.data(), n);
                    if (ec) {
                        end = ec;
                        ended.set_value();
                        co_return;
                    }
                }
            },
            asio::detached);
        std::thread reader([&io] { io.run_for(10s); });
        EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
        io.stop();
        reader.join();
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(end, asio::error::eof);
    }
}

}  // namespace
}  // namespace hub::http::detail
