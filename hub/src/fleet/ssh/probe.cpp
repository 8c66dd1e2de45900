/*
 * Makes one short-lived connection to a device, either to learn its host key or to try a
 * credential against a known key. Both ways connect a socket, hand it with an observer to the SSH
 * handshake, and read the observer's report once the handshake is over. That order matters, since
 * the report is polled with `try_recv` and not awaited.
 */
#include "fleet/ssh/probe.hpp"

#include "fleet/ssh/config.hpp"
#include "fleet/ssh/connection.hpp"
#include "fleet/ssh/observer.hpp"
#include "fleet/ssh/sign_in.hpp"

namespace hub::fleet::ssh::probe {

asio::awaitable<std::expected<trust::public_key::PublicKey, SshError>> read_host_key(
    std::string host, std::uint16_t port, targets::AddressPolicy policy,
    std::chrono::milliseconds limit, targets::Overrides overrides) {
    auto [watcher, report] = observer::Observer::expecting(std::nullopt);
    // Named first: GCC 12 mishandles temporaries inside an awaited call.
    auto connecting =
        connect(std::move(host), port, std::move(policy), std::nullopt, std::move(overrides));
    auto socket = co_await std::move(connecting);
    if (!socket) {
        co_return std::unexpected(socket.error());
    }
    {
        // Expecting nothing, the observer refuses every key: the handshake
        // ends once the key is reported, whatever it gave.
        auto opened =
            co_await Connection::open(std::move(*socket), config(limit), std::move(watcher));
        if (opened) {
            co_await opened->disconnect();
        }
    }
    // The handshake's own result does not count here. Two layers are checked: the channel may hold
    // no report, and a report may hold no key; both end as Lost.
    auto presented = report.try_recv();
    if (!presented || !*presented) {
        co_return std::unexpected(SshError::Lost);
    }
    co_return std::move(**presented);
}

asio::awaitable<SignInOutcome> sign_in(std::string host, std::uint16_t port,
                                       targets::AddressPolicy policy,
                                       std::chrono::milliseconds limit,
                                       trust::public_key::PublicKey expected, std::string user,
                                       const credentials::ssh::SshSecret& secret,
                                       targets::Overrides overrides) {
    auto [watcher, report] = observer::Observer::expecting(std::move(expected));
    // No limit per address is given, so `limit` reaches only the handshake's config below.
    auto connecting =
        connect(std::move(host), port, std::move(policy), std::nullopt, std::move(overrides));
    auto socket = co_await std::move(connecting);
    if (!socket) {
        co_return socket.error();
    }
    auto opened = co_await Connection::open(std::move(*socket), config(limit), std::move(watcher));
    if (!opened) {
        auto presented = report.try_recv();
        // KeyRefused alone is not enough: an unreadable key is refused too, and leaves no key to
        // return, so it ends as Lost.
        if (opened.error() == Handshake::KeyRefused && presented && *presented) {
            co_return OtherKey{std::move(**presented)};
        }
        co_return SshError::Lost;
    }
    auto signed_in = co_await ssh::sign_in::authenticate(*opened, std::move(user), secret);
    co_await opened->disconnect();
    if (!signed_in) {
        co_return signed_in.error();
    }
    co_return SignedIn{};
}

}  // namespace hub::fleet::ssh::probe
