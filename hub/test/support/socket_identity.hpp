#pragma once

// The socket sign-in of the subscription tests: the token "login" signs in
// the operator alice, "builder" a build agent, each for an hour of the
// test's clock; any other token signs in no one.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "fleet/access/connection/connection.hpp"
#include "fleet/access/identity.hpp"
#include "support/manual_clock.hpp"

namespace hub::test_support {

inline fleet::access::connection::sign_in::Identify login_or_builder(
    std::shared_ptr<test::ManualClock> clock) {
    namespace access = fleet::access;
    namespace sign_in = access::connection::sign_in;
    return [clock](std::string token, bool, std::chrono::system_clock::time_point now)
               -> boost::asio::awaitable<
                   std::expected<std::optional<sign_in::SocketIdentity>, access::AccessError>> {
        if (token != "login" && token != "builder") {
            co_return std::nullopt;
        }
        access::identity::Identity who;
        who.kind = token == "login" ? access::AccessKind::Login : access::AccessKind::Builder;
        who.scope = token == "login" ? access::AccessScope::Write : access::AccessScope::Builder;
        who.expires_at = clock->now() + std::chrono::hours(1);
        who.operator_name = "alice";
        sign_in::SocketIdentity socket;
        socket.expires = now + std::chrono::hours(1);
        socket.token.bytes[0] = token == "login" ? 1 : 2;
        socket.data = access::identity::Identity::into_connection_data(std::move(who));
        co_return socket;
    };
}

}  // namespace hub::test_support
