/*
 * Listens on a loopback port chosen by the kernel and runs each accepted connection through
 * `http::serve`. The constructor is listening before it spawns the accept loop, so the port is
 * known at once and early clients wait in the backlog until the executor runs. The loop shares
 * ownership of the state and ends once the destructor closes the acceptor.
 */
#include "support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fleet/access/client_addr.hpp"
#include "http/connection.hpp"

namespace hub::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

// `respond` is empty until the constructor fills it, which must happen before `accept_all` is
// spawned, as the loop passes it to each connection.
struct Loopback::State {
    explicit State(asio::any_io_executor ex) : acceptor(ex) {}
    tcp::acceptor acceptor;
    std::shared_ptr<const http::Respond> respond;
    std::shared_ptr<http::Connections> connections = http::Connections::make();
};

namespace {

// The address goes in before `next` runs, so that the handlers further in find it.
asio::awaitable<http::Response> with_client(http::Request& request, const http::Next& next) {
    request.extensions.insert(fleet::access::ClientAddr{request.peer().client});
    auto answer = next(request).task();
    co_return co_await std::move(answer);
}

asio::awaitable<void> accept_all(std::shared_ptr<Loopback::State> st) {
    const http::ConnectionLimits limits{std::chrono::seconds(10), std::chrono::seconds(30),
                                        std::chrono::seconds(60)};
    for (;;) {
        // A failed accept arrives as a value instead of an exception, so closing the acceptor ends
        // the loop quietly.
        auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        http::Peer peer;
        boost::system::error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        peer.client = remote.address();
        peer.port = remote.port();
        // A strand for each connection keeps its handlers from running at the same time, even on
        // an executor with several threads.
        auto strand = asio::make_strand(st->acceptor.get_executor());
        asio::co_spawn(strand,
                       http::serve(http::AnyStream(std::move(socket)), peer, st->respond, limits,
                                   st->connections),
                       asio::detached);
    }
}

}  // namespace

Loopback::Loopback(asio::any_io_executor ex, http::Router router, int send_buffer)
    : st_(std::make_shared<State>(ex)) {
    router.layer(&with_client);
    auto service = std::make_shared<http::Service>(router.service());
    st_->respond = std::make_shared<const http::Respond>(
        [service](http::Exchange& exchange) { return (*service)(exchange); });
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    st_->acceptor.open(at.protocol());
    st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // The accepted connections take the listener's buffer.
    if (send_buffer > 0) {
        st_->acceptor.set_option(asio::socket_base::send_buffer_size(send_buffer));
    }
    st_->acceptor.bind(at);
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    asio::co_spawn(ex, accept_all(st_), asio::detached);
}

Loopback::~Loopback() {
    boost::system::error_code ignored;
    st_->acceptor.close(ignored);
}

}  // namespace hub::test_support
