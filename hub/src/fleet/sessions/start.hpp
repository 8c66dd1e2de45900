#pragma once

// Session start: from an operator's request to a live session row, its
// audit entry and a single-use ticket in the registry. Everything that can
// refuse the start is checked, cheapest first, before anything is written;
// a device that is down may be woken first; the row and its audit entry are
// written under the device's advisory lock, in the transaction that checks
// the device's session limit a second time, and the start is announced
// only after the commit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "clock.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/model.hpp"
#include "fleet/sessions/tickets.hpp"
#include "fleet/targets/targets.hpp"
#include "fleet/trust/error.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::start {

namespace asio = boost::asio;

// A start's error behind the device store or the trust store: the carried
// error's text, and a database wait it gave up (its client went away) as its
// cause.
Error devices_error(const devices::Error& e);
Error trust_error(const trust::Error& e);

// The database wait given up below a device store's or a trust store's
// error (its client went away, or its session ended first), else nothing.
std::optional<pg::Error> given_up(const devices::Error& e);
std::optional<pg::Error> given_up(const trust::Error& e);

// The display as the client gave it, unchecked.
struct RequestedDisplay {
    std::optional<std::string> timezone;
    std::int64_t width_px = 0;
    std::int64_t height_px = 0;
    std::int64_t dpi = 96;
};

namespace waking {

// What a wake needs: the caller's copies of the shared services, and
// whether it found the device down.
struct Waking {
    std::shared_ptr<const credentials::vault::Vault> vault;
    targets::AddressPolicy policy;
    std::optional<events::Bus> bus;
    bool device_down = false;
};

// Has the site's wake relay send the Wake-on-LAN packet for the device: the
// wake's own error text when it could not.
using Wake = std::expected<void, std::string>;
asio::awaitable<Wake> wake(pg::Pool pool, const Waking& waking, DeviceId device, Instant now,
                           events::ActorKind actor);

// Whether a packet went out before the ticket. No wake unless the device is
// down, has a MAC address and its site a wake relay; a failed wake is only
// a warning, a wake relay that cannot be read fails the start.
asio::awaitable<Result<bool>> sent(pg::Pool pool, const Waking& waking,
                                   const devices::Device& device, Instant now,
                                   events::ActorKind actor);

}  // namespace waking

struct StartRequest {
    RequestedDisplay display;
    std::optional<waking::Waking> waking;
    DeviceId device;
    Protocol protocol = Protocol::Ssh;
};

inline constexpr std::string_view kHostRefused =
    "The device's host is a loopback, link-local, multicast or unspecified address, or one in a "
    "network the hub refuses (PELKO_PROBE_DENY). Enter the address the device has on its "
    "network.";

// The device with its settings: NotFound naming it, or Devices.
asio::awaitable<Result<devices::Device>> find_device(pg::Pool pool, DeviceId id);

// Width and height 1 to 8192, dpi 48 to 480, each checked, in that order.
std::expected<live::Display, std::vector<api_errors::FieldError>> checked_display(
    const RequestedDisplay& display);

// The field error on "host" when the host is an address the policy refuses.
std::optional<api_errors::FieldError> host_problem(std::string_view host,
                                                   const targets::AddressPolicy& policy);

namespace limit {

// Success while the device's live rows are fewer than its session limit
// (or it has none).
asio::awaitable<Result<void>> check(pg::Executor db, DeviceId device);
// The same under the device's start lock, until the transaction ends.
asio::awaitable<Result<void>> check_locked(pg::Executor tx, DeviceId device);

}  // namespace limit

// Records the session and issues its ticket.
asio::awaitable<Result<tickets::Ticket>> start(const StartRequest& request, pg::Pool pool,
                                               clock::SharedClock clock, live::Live live,
                                               const events::Operator& op,
                                               boost::asio::ip::address client);

}  // namespace hub::fleet::sessions::start
