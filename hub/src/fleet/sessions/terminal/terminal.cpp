#include "fleet/sessions/terminal/terminal.hpp"

#include <boost/asio/this_coro.hpp>

#include "fleet/sessions/terminal/link.hpp"
#include "fleet/sessions/upgrade/writes.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::terminal {

namespace {

// Leaving the device: the channel's close, then the disconnect.
constexpr std::chrono::seconds kLeaveLimit{2};

using upgrade::ended;

asio::awaitable<void> leaving(ssh::Channel channel, ssh::Connection connection) {
    auto closing =
        channel.close(std::chrono::duration_cast<std::chrono::milliseconds>(kLeaveLimit));
    co_await std::move(closing);
    co_await connection.disconnect();
}

// Within kLeaveLimit, the time-out and every error ignored; the connection
// ends when its handle goes at the latest.
asio::awaitable<void> leave_device(ssh::Channel channel, ssh::Connection connection) {
    auto steps = leaving(std::move(channel), std::move(connection));
    auto bounded = runtime::timeout(kLeaveLimit, std::move(steps));
    (void)co_await std::move(bounded);
}

// The end message, then the close with the reason's code; within 2 s.
asio::awaitable<void> close_client(upgrade::Client client, EndReason reason) {
    auto closing = upgrade::writes::close(std::move(client), end_message(reason), reason);
    co_await std::move(closing);
}

// A refusal found after the device answered is told over the WebSocket.
asio::awaitable<End> refused(End end, std::shared_ptr<const Terminal> settings,
                             upgrade::Handed handed, live::Tunnel& tunnel) {
    auto taking = upgrade::upgraded(std::move(handed), settings->limits.hand_over, tunnel);
    auto up = co_await std::move(taking);
    if (up) {
        auto closing = close_client(std::move(*up), end.reason);
        co_await std::move(closing);
    }
    co_return end;
}

asio::awaitable<End> shell(upgrade::Client& client, std::shared_ptr<ssh::Channel> channel,
                           const Limits& limits, live::Tunnel& tunnel) {
    link::Link link(client, std::move(channel), tunnel, limits);
    auto sizing = link.first_size();
    auto size = co_await std::move(sizing);
    if (!size) {
        co_return std::move(size.error());
    }
    auto starting = link.start(*size);
    if (auto stop = co_await std::move(starting)) {
        co_return std::move(*stop);
    }
    auto relaying = link.relay();
    co_return co_await std::move(relaying);
}

}  // namespace

std::string end_message(EndReason reason) {
    return std::string(R"({"type":"end","reason":")") + std::string(graphql_name(reason)) + "\"}";
}

asio::awaitable<std::expected<Terminal::Opening, End>> Terminal::open(
    std::shared_ptr<const Terminal> settings, live::PendingTicket ticket) {
    const Duration limit =
        ticket.wake_sent ? settings->limits.open_after_wake : settings->limits.open;
    auto opening = opening::opened(settings, ticket.device, ticket.wake_sent);
    auto timed = co_await runtime::timeout(limit, std::move(opening));
    opening::NotOpened failure{opening::NotOpened::Kind::NotInTime};
    if (timed && *timed) {
        co_return std::move(**timed);
    }
    if (timed) {
        failure = std::move(timed->error());
    }
    opening::log(failure, ticket.session.to_string());
    co_return std::unexpected(ended(EndReason::GatewayError));
}

asio::awaitable<End> Terminal::connected(std::shared_ptr<const Terminal> settings, Opening opening,
                                         upgrade::Handed handed, upgrade::Unfinished& guard) {
    live::Tunnel& tunnel = guard.tunnel();
    if (std::holds_alternative<opening::KeyMismatch>(opening)) {
        auto refusing =
            refused(ended(EndReason::HostKeyMismatch), settings, std::move(handed), tunnel);
        co_return co_await std::move(refusing);
    }
    if (std::holds_alternative<opening::SignInRefused>(opening)) {
        auto refusing = refused(ended(EndReason::AuthFailed), settings, std::move(handed), tunnel);
        co_return co_await std::move(refusing);
    }
    auto& signed_in = std::get<opening::SignedIn>(opening);
    auto taking = upgrade::upgraded(std::move(handed), settings->limits.hand_over, tunnel);
    auto up = co_await std::move(taking);
    if (!up) {
        auto leave = leave_device(std::move(signed_in.channel), std::move(signed_in.connection));
        co_await std::move(leave);
        co_return std::move(up.error());
    }
    upgrade::Client client = std::move(*up);
    auto channel = std::make_shared<ssh::Channel>(std::move(signed_in.channel));
    auto running = shell(client, channel, settings->limits, tunnel);
    const End end = co_await std::move(running);

    // Both halves at once, each within its own 2 s.
    auto ex = co_await asio::this_coro::executor;
    auto device =
        runtime::spawn(ex, leave_device(std::move(*channel), std::move(signed_in.connection)));
    auto closing = close_client(std::move(client), end.reason);
    co_await std::move(closing);
    (void)co_await device.join();
    co_return end;
}

}  // namespace hub::fleet::sessions::terminal
