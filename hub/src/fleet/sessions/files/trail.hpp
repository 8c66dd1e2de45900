#pragma once

// What a files session leaves in the logs: one event-log entry for an
// opening the device's SSH identity made the hub refuse, and one audit
// entry with its event for every transfer moved or tried. Each is written
// in a transaction of its own, whole or not at all.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/events/bus.hpp"
#include "fleet/events/model.hpp"
#include "fleet/events/trail.hpp"
#include "fleet/sessions/files/protocol.hpp"
#include "fleet/sessions/files/tickets.hpp"
#include "fleet/sessions/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::sessions::files::trail {

namespace asio = boost::asio;

enum class Direction { Upload, Download };
enum class Outcome { Done, Refused, Cancelled, Failed };

// A transfer as the audit reads it.
struct Transfer {
    std::string path;        // as the client gave it
    std::uint64_t size = 0;  // declared (upload), reported by the device (download), else 0
    // Bytes moved before it ended: taken from the client (upload), taken by
    // the client's socket (download; the kernel's buffers may still have
    // held some of them when the client went).
    std::uint64_t done = 0;
    Direction direction = Direction::Download;
};

// Whose transfers they are.
struct Party {
    tickets::FilesTicket ticket;
    std::string device_name;
};

// The event sentence of a transfer's end, by direction and outcome.
std::string_view message(Direction direction, Outcome outcome);

// The audit entry of one transfer: action "upload" or "download" on the
// file target of the device, the change {bytes, outcome, path, reason,
// sessionId, size}, warning when it failed.
events::TrailEntry entry(const Transfer& transfer, std::optional<protocol::Refusal> refusal,
                         Outcome outcome, const Party& party);

// One event-log entry; Database or Events when it could not be written.
asio::awaitable<Result<void>> record(pg::Pool pool, events::Bus bus, events::NewEvent event);

// One audit entry with its event row, as the ticket's operator from the
// ticket's client address at `at`.
asio::awaitable<Result<void>> audit(pg::Pool pool, events::Bus bus, const Party& party, Instant at,
                                    events::TrailEntry entry);

}  // namespace hub::fleet::sessions::files::trail
