#include "fleet/sessions/connection_test/reach.hpp"

namespace hub::fleet::sessions::connection_test::reach {

asio::awaitable<std::expected<ssh::Socket, Failure>> reach(Target target) {
    auto socket =
        co_await ssh::connect(std::move(target.host), target.port, std::move(target.policy));
    if (!socket) {
        switch (socket.error()) {
            case ssh::SshError::Unresolved:
                co_return std::unexpected(Failure::DoesNotResolve);
            case ssh::SshError::UnresolvedInTime:  // the test's own limit is no longer
                co_return std::unexpected(Failure::TimeLimit);
            case ssh::SshError::RefusedTarget:
                co_return std::unexpected(Failure::RefusedAddress);
            default:
                co_return std::unexpected(Failure::NoAnswer);
        }
    }
    co_return std::move(*socket);
}

}  // namespace hub::fleet::sessions::connection_test::reach
