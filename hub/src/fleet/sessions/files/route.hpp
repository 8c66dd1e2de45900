#pragma once

// The `/files` route: a files ticket redeemed from its own client address,
// the files session attached to the live terminal session it rides on, a
// WebSocket upgrade offering "pelko-files"; then, while the client waits,
// the device side opened within 15 s (the device read, the SSH link, the
// SFTP session), raced against the terminal session's end and the client
// leaving; 101 and the relay, or 503.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/sessions/files/relay.hpp"
#include "fleet/sessions/files/tickets.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/ssh/link.hpp"
#include "fleet/targets/targets.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"
#include "schema/dependencies.hpp"

namespace hub::fleet::sessions::files::route {

namespace asio = boost::asio;

inline constexpr std::string_view kPath = "/files";
inline constexpr std::string_view kSubprotocol = "pelko-files";

// The route's settings, shared read-only by all its requests.
struct Files {
    std::shared_ptr<const credentials::vault::Vault> vault;
    targets::AddressPolicy policy;
    live::Live live;
    // The whole opening: device read, SSH link, SFTP start.
    std::chrono::steady_clock::duration opening_limit = std::chrono::seconds(15);
    // The relay's limits; their device answer also bounds the SFTP start.
    relay::Limits limits;
    pg::Pool pool;
    events::Bus bus;
    clock::SharedClock clock;
};

// Why the device side did not open; the text the warning logs.
struct NotOpened {
    std::string text;
};

// GET "/files" to `open`.
http::Router files_router(std::shared_ptr<const Files> files);
// The same with the fixed limits, from the hub's shared services; an empty
// router without a database, a bus, a vault or a registry.
http::Router files_router(const schema::Dependencies& services);

asio::awaitable<http::Response> open(std::shared_ptr<const Files> files, http::Request& request);

// The device side of an admitted ticket (the limit is the caller's).
asio::awaitable<std::expected<relay::Opened, NotOpened>> opened(std::shared_ptr<const Files> files,
                                                                tickets::FilesTicket ticket);

// The SSH link to the device; a changed host key, or a credential entered
// for another host, leaves an event for the operator first.
asio::awaitable<std::expected<ssh::link::SshLink, ssh::link::Error>> linked(
    std::shared_ptr<const Files> files, devices::Device device, events::Operator op);

}  // namespace hub::fleet::sessions::files::route
