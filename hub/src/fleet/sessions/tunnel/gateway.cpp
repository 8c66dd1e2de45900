#include "fleet/sessions/tunnel/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <string_view>
#include <vector>

#include "fleet/credentials/secret.hpp"
#include "fleet/targets/targets.hpp"

namespace hub::fleet::sessions::tunnel::gateway {

namespace {

using K = NotOpened::Kind;
using guac_protocol::Instruction;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::unexpected<NotOpened> failed(K kind) {
    return std::unexpected(NotOpened::of(kind));
}

}  // namespace

asio::awaitable<std::expected<Socket, NotOpened>> connect(std::string address) {
    auto ex = co_await asio::this_coro::executor;
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        co_return failed(K::GatewayUnreachable);
    }
    std::string host = address.substr(0, colon);
    std::string_view port_text = std::string_view(address).substr(colon + 1);
    if (port_text.starts_with('+')) {  // the settings take "+4822" as 4822
        port_text.remove_prefix(1);
    }
    std::uint16_t port = 0;
    const auto parsed =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size()) {
        co_return failed(K::GatewayUnreachable);
    }
    // The gateway is the hub's own: no address policy, but the look-up of
    // every other name, bounded and never held up by another name.
    auto lookup = targets::lookup(std::move(host), {});
    auto found = co_await std::move(lookup);
    if (!found || found->empty()) {
        co_return failed(K::GatewayUnreachable);
    }
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& a : *found) {
        endpoints.emplace_back(a, port);
    }
    Socket socket(ex);
    auto [cec, at] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
    (void)at;
    if (cec) {
        co_return failed(K::GatewayUnreachable);
    }
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
        co_return failed(K::GatewayUnreachable);
    }
    co_return std::move(socket);
}

asio::awaitable<std::expected<void, NotOpened>> send(Socket& socket,
                                                     std::vector<Instruction> list) {
    bool broken = false;
    for (auto& in : list) {
        if (!broken) {
            std::string text = guac_protocol::encode(in);
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), tuple_awaitable);
            (void)n;
            credentials::secret::wipe_buffer(text);
            broken = static_cast<bool>(ec);
        }
        in.wipe_args();
    }
    if (broken) {
        co_return failed(K::GatewayClosed);
    }
    co_return std::expected<void, NotOpened>();
}

asio::awaitable<std::expected<Handshaken, NotOpened>> handshake(
    Socket socket, std::shared_ptr<const credentials::secret::Secret> secret, std::string selector,
    guac_protocol::ConnectParams params) {
    if (secret) {
        auto [ec, n] = co_await asio::async_write(
            socket, asio::buffer(secret->bytes().data(), secret->size()), tuple_awaitable);
        (void)n;
        if (ec) {
            co_return failed(K::GatewayClosed);
        }
    }
    auto [machine, select] = guac_protocol::Handshake::start(selector, std::move(params));
    std::vector<Instruction> first;
    first.push_back(std::move(select));
    auto sending = send(socket, std::move(first));
    if (auto sent = co_await std::move(sending); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    guac_protocol::Decoder decoder;
    std::vector<std::uint8_t> buffer(kReadBytes);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple_awaitable);
        if (ec || n == 0) {
            co_return failed(K::GatewayClosed);
        }
        auto decoded = decoder.feed(std::span<const std::uint8_t>(buffer.data(), n));
        if (!decoded) {
            co_return failed(K::GatewayUndecodable);
        }
        auto& list = *decoded;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto step = machine.on_instruction(std::move(list[i]));
            if (!step) {
                if (step.error().kind == guac_protocol::HandshakeErrorKind::ServerError) {
                    NotOpened refused = NotOpened::of(K::GatewayRefused);
                    refused.status = step.error().status;
                    co_return std::unexpected(std::move(refused));
                }
                co_return failed(K::GatewayBroke);
            }
            if (auto* ready = std::get_if<guac_protocol::Ready>(&*step)) {
                std::vector<Instruction> rest;
                for (std::size_t j = i + 1; j < list.size(); ++j) {
                    rest.push_back(std::move(list[j]));
                }
                co_return Handshaken{std::move(socket), std::move(decoder),
                                     std::move(ready->connection_id), std::move(rest)};
            }
            auto& out = std::get<guac_protocol::Send>(*step).instructions;
            if (!out.empty()) {
                auto answering = send(socket, std::move(out));
                if (auto sent = co_await std::move(answering); !sent) {
                    co_return std::unexpected(std::move(sent.error()));
                }
            }
        }
    }
}

Instruction certificate_changed() {
    return Instruction("error", {"Certificate changed", "771"});
}

}  // namespace hub::fleet::sessions::tunnel::gateway
