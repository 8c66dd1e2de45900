/*
 * Turns a host and port into a Link: the name is resolved to its permitted addresses, the first is
 * taken without trying the others, and a UDP socket is opened for its family.
 */
#include "fleet/checks/probe/snmp/link.hpp"

#include <boost/asio/this_coro.hpp>

#include "fleet/checks/probe/resolve.hpp"

namespace hub::fleet::checks::probe::snmp {

boost::asio::awaitable<std::expected<Link, outcome::Failure>> Link::open(std::string host,
                                                                         std::uint16_t port,
                                                                         ProbeEnv env) {
    auto addresses =
        co_await resolve::allowed_addresses(std::move(host), resolve::Family::Any, std::move(env));
    if (!addresses) {
        co_return std::unexpected(addresses.error());
    }
    if (addresses->empty()) {
        co_return std::unexpected(outcome::Failure(outcome::Reason::NotPermitted));
    }
    const udp::endpoint target(addresses->front(), port);
    udp::socket socket(co_await boost::asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(target.protocol(), ec);
    if (!ec) {
        // Port 0 lets the system pick a free local port. Bind is skipped after a failed open, so
        // ec keeps the first error.
        socket.bind(udp::endpoint(target.protocol(), 0), ec);
    }
    if (ec) {
        co_return std::unexpected(outcome::Failure::connect(ec));
    }
    co_return Link(std::move(socket), target);
}

}  // namespace hub::fleet::checks::probe::snmp
