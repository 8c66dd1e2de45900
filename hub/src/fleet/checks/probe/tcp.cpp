/*
 * Opens a TCP connection to the first address of a target that accepts, and reports how long that
 * took. Addresses are resolved once and tried one after another, never in parallel. The caller
 * receives the open socket; the plain probe closes it at once and keeps only the time and address.
 */
#include "fleet/checks/probe/tcp.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fleet/checks/probe/resolve.hpp"

namespace hub::fleet::checks::probe::tcp {

namespace asio = boost::asio;
using outcome::Failure;
using outcome::ProbeResult;

asio::awaitable<std::expected<Connected, Failure>> connect(std::string target, std::uint16_t port,
                                                           ProbeEnv env) {
    auto addresses = co_await resolve::allowed_addresses(std::move(target), resolve::Family::Any,
                                                         std::move(env));
    if (!addresses) {
        co_return std::unexpected(addresses.error());
    }
    auto ex = co_await asio::this_coro::executor;
    std::optional<Failure> last;
    for (const auto& address : *addresses) {
        // Each address gets a new socket, and a failed one is closed as the pass ends.
        asio::ip::tcp::socket socket(ex);
        const asio::ip::tcp::endpoint to(address, port);
        boost::system::error_code ec;
        // The clock restarts for each address: if the first is refused and the second accepts
        // after 12 ms, the duration is 12 ms.
        const auto started = std::chrono::steady_clock::now();
        // Errors land in the code instead of being thrown, which lets the loop go on to the next
        // address.
        co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
        const auto took = std::chrono::steady_clock::now() - started;
        if (!ec) {
            co_return Connected{std::move(socket), address,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(took)};
        }
        last = Failure::connect(ec);
    }
    // This holds a value once one attempt has failed, so it relies on a successful lookup giving
    // at least one address.
    co_return std::unexpected(*last);
}

asio::awaitable<ProbeResult> probe(std::string target, config::Tcp config, ProbeEnv env) {
    auto connected = co_await connect(std::move(target), config.port, std::move(env));
    if (!connected) {
        co_return ProbeResult::failed(connected.error());
    }
    // The connection has already proved the point, so an error on closing does not change the
    // result.
    boost::system::error_code ignored;
    connected->socket.close(ignored);
    co_return ProbeResult::passed(connected->duration, connected->address);
}

}  // namespace hub::fleet::checks::probe::tcp
