// The session driver.

#include "session/serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admission.hpp"
#include "runtime/time.hpp"
#include "session/hub.hpp"
#include "session/opening.hpp"
#include "session/other_gateway.hpp"
#include "session/rdp/serve.hpp"
#include "session/running.hpp"

namespace gateway::session {

namespace {

asio::awaitable<bool> read_secret(tcp::socket* from, WipedBytes* into) {
    auto [ec, n] = co_await asio::async_read(*from, asio::buffer(into->data(), into->size()),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec && n == into->size();
}

// The hub's 32 bytes, sent before its first instruction, within the
// handshake's limit. Nothing is answered to a connection without them.
asio::awaitable<bool> proven(tcp::socket& hub_connection, const Settings& settings) {
    WipedBytes sent(admission::secret_size);
    auto reading = read_secret(&hub_connection, &sent);
    auto read = co_await runtime::timeout(settings.handshake_limit, std::move(reading));
    if (!read || !*read) {
        co_return false;
    }
    const WipedBytes& expected = *settings.secret;
    co_return admission::same_secret(
        std::span(reinterpret_cast<const unsigned char*>(sent.str().data()), sent.size()),
        std::span(reinterpret_cast<const unsigned char*>(expected.str().data()), expected.size()));
}

}  // namespace

asio::awaitable<Ended> serve(tcp::socket hub_connection, std::string connection_id,
                             Settings settings) {
    if (settings.secret) {
        const bool hub_proven = co_await proven(hub_connection, settings);
        if (!hub_proven) {
            co_return Ended::NotTheHub;
        }
    }
    Hub hub(std::move(hub_connection), settings.stall_limit);
    auto handshaking =
        opening::handshake(hub, connection_id, settings.pass, settings.loopback_devices);
    auto outcome = co_await runtime::timeout(settings.handshake_limit, std::move(handshaking));
    if (!outcome) {
        auto e = co_await opening::refuse(hub, 776, Ended::HandshakeFailed);
        co_return e;
    }
    if (auto* ended = std::get_if<Ended>(&*outcome)) {
        co_return *ended;
    }
    if (auto* pass = std::get_if<opening::Pass>(&*outcome)) {
        auto relay = other_gateway(hub, std::move(pass->select), settings);
        auto e = co_await std::move(relay);
        co_return e;
    }
    auto opened = std::move(std::get<std::unique_ptr<handshake::Opening>>(*outcome));
    if (opened->rdp) {
        handshake::Rdp rdp = *opened->rdp;
        auto desktop = rdp::serve(hub, std::move(opened), std::move(rdp), settings);
        auto e = co_await std::move(desktop);
        co_return e;
    }
    const View view{opened->width, opened->height, opened->copy, opened->paste, opened->jpeg};
    auto signing = opening::sign_in(hub, std::move(opened), settings);
    auto signed_in = co_await std::move(signing);
    if (auto* ended = std::get_if<Ended>(&signed_in)) {
        co_return *ended;
    }
    auto& device = std::get<opening::SignedIn>(signed_in);
    auto loop =
        running::run(hub, std::move(device.stream), device.width, device.height, view, settings);
    auto e = co_await std::move(loop);
    co_return e;
}

}  // namespace gateway::session
