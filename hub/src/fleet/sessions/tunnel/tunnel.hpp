#pragma once

// The `/tunnel` route's settings, shared read-only by every remote-desktop
// session, and the tunnel as the far side of the relay frame: its opening
// and its connected step (the relay, or the changed certificate told over
// the WebSocket).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "fleet/credentials/secret.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/tunnel/opening.hpp"
#include "fleet/sessions/upgrade/frame.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::tunnel {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;
using upgrade::End;

// The fixed time limits of a remote-desktop session.
struct Limits {
    Duration open = std::chrono::seconds(8);               // each bounded opening step
    Duration open_after_wake = std::chrono::seconds(120);  // the address step after Wake-on-LAN
    Duration wake_retry = std::chrono::seconds(2);         // between attempts then
    Duration hand_over = std::chrono::seconds(10);         // the upgraded socket; the handshake
    Duration keep_alive = std::chrono::seconds(5);         // a `nop` after this long unrelayed
    Duration client_idle = std::chrono::seconds(15);       // browser silence; each write
};

struct Route {
    static constexpr std::string_view kPath = "/tunnel";
    static constexpr std::string_view kSubprotocol = "guacamole";
    using Opening = opening::Opening;

    Route(std::shared_ptr<const credentials::vault::Vault> vault, std::string gateway,
          std::string drive_root, live::Live live, pg::Pool pool, events::Bus bus,
          clock::SharedClock clock, Limits limits = Limits())
        : vault(std::move(vault)),
          gateway(std::move(gateway)),
          drive_root(std::move(drive_root)),
          live(std::move(live)),
          limits(limits),
          pool(std::move(pool)),
          bus(std::move(bus)),
          clock(std::move(clock)) {}

    std::shared_ptr<const credentials::vault::Vault> vault;
    std::string gateway;  // host:port
    // Sent first on each gateway connection; without it the gateway closes.
    std::shared_ptr<const credentials::secret::Secret> gateway_secret;
    std::string drive_root;  // where the gateway makes shared drives
    // The registry, with the address policy the openings use.
    live::Live live;
    Limits limits;
    pg::Pool pool;
    events::Bus bus;
    clock::SharedClock clock;

    // A failure is logged "the tunnel did not open" (one whose store wait was
    // given up, "request cancelled" at INFO) and ends "gateway_error".
    static asio::awaitable<std::expected<Opening, End>> open(std::shared_ptr<const Route> settings,
                                                             live::PendingTicket ticket);
    static asio::awaitable<End> connected(std::shared_ptr<const Route> settings, Opening opening,
                                          upgrade::Handed handed, upgrade::Unfinished& guard);
};

}  // namespace hub::fleet::sessions::tunnel
