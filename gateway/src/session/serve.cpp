// The session driver.

#include "session/serve.hpp"

#include "runtime/time.hpp"
#include "session/hub.hpp"
#include "session/opening.hpp"
#include "session/other_gateway.hpp"
#include "session/rdp/serve.hpp"
#include "session/running.hpp"

namespace gateway::session {

asio::awaitable<Ended> serve(tcp::socket hub_connection, std::string connection_id,
                             Settings settings) {
    Hub hub(std::move(hub_connection), settings.stall_limit);
    auto handshaking = opening::handshake(hub, connection_id, settings.pass);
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
