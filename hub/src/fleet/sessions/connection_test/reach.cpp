#include "fleet/sessions/connection_test/reach.hpp"

namespace hub::fleet::sessions::connection_test::reach {

asio::awaitable<std::expected<targets::Overrides, Failure>> look_up(
    std::string host, std::chrono::milliseconds limit) {
    targets::Overrides none;
    auto asking = targets::lookup(host, std::move(none));
    auto timed = co_await runtime::timeout(limit, std::move(asking));
    if (!timed || !*timed) {
        co_return std::unexpected(Failure::DoesNotResolve);
    }
    std::string name = std::move(host);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    targets::Overrides found;
    found.emplace(std::move(name), std::move(**timed));
    co_return found;
}

asio::awaitable<std::expected<ssh::Socket, Failure>> reach(Target target) {
    auto socket =
        co_await ssh::connect(std::move(target.host), target.port, std::move(target.policy),
                              std::nullopt, std::move(target.names));
    if (!socket) {
        switch (socket.error()) {
            case ssh::SshError::Unresolved:
                co_return std::unexpected(Failure::DoesNotResolve);
            case ssh::SshError::UnresolvedInTime:
                co_return std::unexpected(Failure::DoesNotResolve);
            case ssh::SshError::RefusedTarget:
                co_return std::unexpected(Failure::RefusedAddress);
            default:
                co_return std::unexpected(Failure::NoAnswer);
        }
    }
    co_return std::move(*socket);
}

}  // namespace hub::fleet::sessions::connection_test::reach
