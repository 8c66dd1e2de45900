#pragma once

// Adding a check row inside the caller's transaction, in a savepoint of its
// own so that a refused insert leaves the caller's transaction usable, and
// moving a check's due time by compare-and-set.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/error.hpp"
#include "fleet/checks/store/rows.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"
#include "pg/types.hpp"

namespace hub::fleet::checks::store::writes {

namespace asio = boost::asio;

struct NewCheck {
    CheckId id;
    DeviceId device;
    std::optional<CheckId> parent;  // a group of the same device
    std::string name;
    std::uint32_t interval_seconds = 60;
    std::uint32_t retries = 3;
    std::uint32_t retry_interval_seconds = 20;
    std::uint32_t degraded_threshold_ms = 1000;
    bool invert = false;
    config::CheckConfig config;
    // A push check keeps only its token's digest in clear (sealed::push_digest);
    // the token itself travels sealed in `secrets_sealed` (sealed::seal_push).
    std::optional<std::string> push_digest;
    std::optional<pg::Bytes> secrets_sealed;
};

// What a change of a check needs of the stored row: its type, its sealed
// secrets, its configuration and the host kept for old SNMP secrets.
struct Current {
    std::string type;
    std::optional<pg::Bytes> sealed;
    pg::Json config;
    std::optional<std::string> snmp_legacy_host;
};

// The sealed secrets kept with the check (a push check's token among
// them); NotFound when the check is gone.
asio::awaitable<std::expected<std::optional<pg::Bytes>, Error>> sealed_secrets(pg::Pool pool,
                                                                               CheckId id);

// The row locked for the caller's transaction; NotFound when it is gone.
asio::awaitable<std::expected<Current, Error>> current_for_update(pg::Executor tx, CheckId id);

// The check as read back; a refused row is the operator's field message.
asio::awaitable<std::expected<rows::Check, Error>> insert(pg::Executor db, NewCheck check);

// Pausing clears the scheduler's state (unknown, no failures); both clear
// the due time so that the scheduler takes the check up afresh. NotFound
// when the check is gone.
asio::awaitable<std::expected<rows::Check, Error>> set_paused(pg::Executor tx, CheckId id,
                                                              bool paused);

// Deletes the row in a savepoint and gives the check as it was; a group's
// members stay, without a parent.
asio::awaitable<std::expected<rows::Check, Error>> remove(pg::Executor tx, CheckId id);

// True when the due time was still `expected` (null matches null) and is
// now `next`; false when the check is gone or another writer moved it.
asio::awaitable<std::expected<bool, Error>> set_next_due(pg::Pool pool, CheckId id,
                                                         std::optional<pg::Timestamp> expected,
                                                         pg::Timestamp next);

}  // namespace hub::fleet::checks::store::writes
