#pragma once

// Serves a router on a loopback TCP port for tests that need a real client:
// a plain Beast loop that reads a request head, hands the router an exchange
// and writes its answer, unless the router took the stream over.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/stream.hpp"

namespace hub::http::testing {

class Server {
  public:
    explicit Server(Service service, int threads = 2)
        : service_(std::move(service)),
          acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          guard_(asio::make_work_guard(io_)) {
        asio::co_spawn(io_, accept(), asio::detached);
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~Server() {
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::awaitable<void> accept() {
        while (true) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            // Each connection on a strand of its own, as the hub's listener
            // runs it: routes take their executor for one that never runs two
            // of their handlers at once (the GraphQL route tells the engine so).
            asio::co_spawn(asio::make_strand(io_), serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        beast::flat_buffer buffer;
        beast::http::request_parser<beast::http::empty_body, SmallBlocks<char>> parser;
        co_await beast::http::async_read_header(socket, buffer, parser, asio::use_awaitable);
        Exchange exchange;
        exchange.head = parser.release();
        exchange.peer.client = socket.remote_endpoint().address();
        exchange.read_body =
            [](std::size_t) -> asio::awaitable<std::expected<std::string, BodyError>> {
            co_return std::string();
        };
        bool taken = false;
        exchange.take_stream = [&] {
            taken = true;
            return std::make_unique<AnyStream>(std::move(socket));
        };
        auto response = co_await service_(exchange);
        if (!taken) {
            co_await beast::http::async_write(socket, response, asio::use_awaitable);
            boost::system::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        }
    }

    Service service_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace hub::http::testing
