#pragma once

// The terminal route's settings, shared read-only by every session of
// `/terminal`, and the terminal as the far side of the relay frame: its
// opening (bounded by the open limit) and its connected step (the refusals
// told over the WebSocket, or the shell relayed through the link).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/terminal/opening.hpp"
#include "fleet/sessions/upgrade/frame.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::terminal {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;
using upgrade::End;

// The fixed time limits of a terminal session.
struct Limits {
    Duration open = std::chrono::seconds(8);               // the whole opening
    Duration open_after_wake = std::chrono::seconds(120);  // the same after Wake-on-LAN
    Duration wake_retry = std::chrono::seconds(2);         // between connection attempts then
    Duration hand_over = std::chrono::seconds(10);         // for the upgraded socket
    Duration first_size = std::chrono::seconds(10);        // for the client's first size
    Duration ping = std::chrono::seconds(5);               // a ping after this long unsent
    Duration client_idle = std::chrono::seconds(15);       // client silence; each send to it
    Duration device_write = std::chrono::seconds(15);      // each write and request to the device
};

struct Terminal {
    static constexpr std::string_view kPath = "/terminal";
    static constexpr std::string_view kSubprotocol = "pelko-terminal";
    using Opening = opening::Opening;

    Terminal(std::shared_ptr<const credentials::vault::Vault> vault, live::Live live, pg::Pool pool,
             events::Bus bus, clock::SharedClock clock, Limits limits = Limits())
        : vault(std::move(vault)),
          live(std::move(live)),
          limits(limits),
          pool(std::move(pool)),
          bus(std::move(bus)),
          clock(std::move(clock)) {}

    std::shared_ptr<const credentials::vault::Vault> vault;
    // The registry, with the address policy the openings use.
    live::Live live;
    Limits limits;
    pg::Pool pool;
    events::Bus bus;
    clock::SharedClock clock;

    // The whole opening within `open` (`open_after_wake` when the session's
    // start sent Wake-on-LAN); a failure is logged "the terminal did not
    // open" and ends "gateway_error".
    static asio::awaitable<std::expected<Opening, End>> open(
        std::shared_ptr<const Terminal> settings, live::PendingTicket ticket);
    static asio::awaitable<End> connected(std::shared_ptr<const Terminal> settings, Opening opening,
                                          upgrade::Handed handed, upgrade::Unfinished& guard);
};

// The end message sent just before the close frame:
// {"type":"end","reason":"HUB_SHUTDOWN"}.
std::string end_message(EndReason reason);

}  // namespace hub::fleet::sessions::terminal
