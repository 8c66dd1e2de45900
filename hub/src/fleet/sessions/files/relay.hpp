#pragma once

// The files relay: one files session from the upgrade to its close frame.
// Each client request becomes an operation on the device's SFTP session,
// at most one transfer active. A transfer keeps several reads or writes in
// flight on the device, as sftp clients do, so the device's answer time is
// paid once per window instead of once per chunk; the window is bounded,
// and while it is full the client is not read (uploads) or nothing more
// is asked of the device until the client has taken the chunks handed to
// it at the turn before (downloads), so a client's own pace bounds what the
// relay holds. Every transfer
// leaves one audit entry; the end of the terminal session the files
// session rides on ends it too.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "clock.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/sessions/files/device.hpp"
#include "fleet/sessions/files/trail.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/upgrade/client.hpp"
#include "fleet/ssh/link.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::files::relay {

namespace asio = boost::asio;

// The most bytes one download read asks for and one binary message holds.
inline constexpr std::uint32_t kChunk = 32768;
// Download reads (of kChunk) and upload writes (of one client message each)
// in flight on the device at once. The reads ask for more than the SSH
// channel's window holds, so that the window, not the asking, bounds what
// is on its way.
inline constexpr std::size_t kReadsAhead = 64;
inline constexpr std::size_t kWritesAhead = 32;
// Reads asked together when the window is topped up, at least.
inline constexpr std::size_t kReadsAtOnce = 8;
// Download chunks the relay takes from the device at one turn, at most.
inline constexpr std::size_t kChunksPerTurn = 8;
// Room the client's reader leaves before each upload frame, for the header
// of the SFTP write that carries it (29 bytes with OpenSSH's handles of 4).
inline constexpr std::size_t kFrameFront = 64;
// Leaving an unfinished upload, and leaving the device.
inline constexpr std::chrono::seconds kLeaveLimit{2};

struct Limits {
    // A ping goes to the client after this long without a send.
    std::chrono::steady_clock::duration ping_period = std::chrono::seconds(5);
    // The longest silence of a client that is read, and each send's limit.
    std::chrono::steady_clock::duration client_idle = std::chrono::seconds(15);
    // Each operation on the device.
    std::chrono::steady_clock::duration device_answer = std::chrono::seconds(15);
    // An idle SFTP session is probed after this long.
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(30);
    std::size_t listing_limit = kListingLimit;
};

// What the relay writes with.
struct Services {
    pg::Pool pool;
    events::Bus bus;
    clock::SharedClock clock;
};

// The device side the opening made: the started SFTP session on the
// signed-in link (dropping the link ends the SSH connection).
struct Opened {
    std::shared_ptr<device::Remote> remote;
    ssh::link::SshLink link;
    std::string device_name;
};

// Runs the files session on the client (reading already) until it ends;
// then leaves an unfinished transfer, closes the client with the end's
// close code and lets the device go. Nothing is recorded of the session
// itself.
asio::awaitable<void> run(upgrade::Client client, tickets::FilesTicket ticket,
                          live::FilesRelay attachment, Opened opened, Services services,
                          Limits limits);

}  // namespace hub::fleet::sessions::files::relay
