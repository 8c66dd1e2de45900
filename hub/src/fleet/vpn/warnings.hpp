#pragma once

// The key-expiry and not-in-Pelko warnings a picture calls for, and their
// write: each warning is recorded in the event log once, which the table
// `vpn.warnings` remembers across reads and restarts.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/events/bus.hpp"
#include "fleet/events/model.hpp"
#include "fleet/vpn/error.hpp"
#include "fleet/vpn/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::vpn::warnings {

using model::Instant;

enum class WarningKind { Expiry30, Expiry14, Expiry7, Expiry1, TaggedExpiry, NotInPelko };

// "expiry_30", ..., "not_in_pelko".
std::string_view stored(WarningKind k);

struct Warning {
    std::string node_key;
    std::string message;
    std::optional<model::NodeDevice> device;
    std::optional<Instant> key_expiry;  // the expiry kinds only
    events::Severity severity = events::Severity::Warning;
    WarningKind kind = WarningKind::NotInPelko;
};

// The hub node first, then the nodes in picture order; for each, what
// `expiry`, `tagged` and `outside` give. Nodes whose key cannot be stored
// get none.
std::vector<Warning> due(const model::Picture& picture, Instant now);
std::optional<Warning> expiry(const model::VpnNode& node, Instant now);
std::optional<Warning> tagged(const model::VpnNode& node);
std::optional<Warning> outside(const model::VpnNode& node);

// Stores the new warnings and records an event for each, in one
// transaction; the bus hears of them after the commit.
boost::asio::awaitable<std::expected<void, Error>> write_warnings(pg::Pool pool, events::Bus bus,
                                                                  std::vector<Warning> warnings,
                                                                  Instant now);

}  // namespace hub::fleet::vpn::warnings
