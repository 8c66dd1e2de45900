/*
 * Turns a host name and port into a connected TCP socket. `connect` resolves the name under the
 * policy, maps a resolver failure to an SshError, and then runs `attempt` on one address after
 * another until one connects. `connect_waking` repeats that whole path, look-up included, so a
 * name or address that changes between rounds is picked up.
 */
#include "fleet/ssh/ssh.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/time.hpp"

namespace hub::fleet::ssh {

namespace {

using boost::system::error_code;

// One attempt at one address; an empty result when it did not connect.
asio::awaitable<std::optional<Socket>> attempt(targets::SocketAddr at) {
    auto ex = co_await asio::this_coro::executor;
    Socket socket(ex);
    error_code ec;
    co_await socket.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
    // The reason is dropped: to the caller a refused connection and an unroutable address are
    // alike, and the next address is tried.
    if (ec) {
        co_return std::nullopt;
    }
    // SSH is small packets that wait for an answer (the key exchange, each
    // SFTP request): Nagle's algorithm would hold each behind the device's
    // delayed acknowledgement of the one before.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::optional<Socket>(std::move(socket));
}

}  // namespace

asio::awaitable<std::expected<Socket, SshError>> connect(
    std::string host, std::uint16_t port, targets::AddressPolicy policy,
    std::optional<std::chrono::milliseconds> per_address, targets::Overrides overrides) {
    auto resolved = co_await targets::resolve_checked(std::move(host), port, std::move(policy),
                                                      std::move(overrides));
    if (!resolved) {
        // A refused target leaves the switch and takes the return below it, which also ends the
        // path for a value no case names.
        switch (resolved.error()) {
            case targets::TargetError::Unresolved:
                co_return std::unexpected(SshError::Unresolved);
            case targets::TargetError::NotInTime:
                co_return std::unexpected(SshError::UnresolvedInTime);
            case targets::TargetError::Refused:
                break;
        }
        co_return std::unexpected(SshError::RefusedTarget);
    }
    // One address at a time, in the resolver's order; an empty list would fall through to
    // Unreachable.
    for (const targets::SocketAddr& at : *resolved) {
        std::optional<Socket> open;
        if (per_address) {
            // `timed` is false when the time ran out, and holds an empty result when the
            // connection failed. Both leave `open` empty.
            auto timed = co_await runtime::timeout(*per_address, attempt(at));
            if (timed) {
                open = std::move(*timed);
            }
        } else {
            // Without a limit, a silent address holds up the ones after it until the system gives
            // up the connection attempt.
            open = co_await attempt(at);
        }
        if (open) {
            co_return std::move(*open);
        }
    }
    co_return std::unexpected(SshError::Unreachable);
}

asio::awaitable<std::expected<Socket, SshError>> connect_waking(std::string host,
                                                                std::uint16_t port,
                                                                targets::AddressPolicy policy,
                                                                std::chrono::milliseconds pause,
                                                                targets::Overrides overrides) {
    for (;;) {
        // Named copies: GCC 12 can destroy temporaries of a co_await
        // expression twice.
        std::string name = host;
        // Copied anew each round, since `connect` takes its arguments over and the originals must
        // serve the next round.
        targets::AddressPolicy rules = policy;
        targets::Overrides standing = overrides;
        auto open = co_await connect(std::move(name), port, std::move(rules), std::nullopt,
                                     std::move(standing));
        // A refused target or a look-up that ran out of time is returned at once, like a socket;
        // only the two failures named here lead to another round.
        if (open ||
            (open.error() != SshError::Unresolved && open.error() != SshError::Unreachable)) {
            co_return open;
        }
        co_await runtime::sleep_for(pause);
    }
}

}  // namespace hub::fleet::ssh
