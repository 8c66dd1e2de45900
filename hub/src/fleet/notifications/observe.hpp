#pragma once

// Where the check side meets the notification side: the notification step
// of one stored beat (decided and queued on the beat's own transaction), the
// payload an outbox row carries, the notification choices of many checks
// at once, and the channels a new check starts with.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <unordered_map>
#include <vector>

#include "fleet/notifications/decision.hpp"
#include "fleet/notifications/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::notifications::observe {

namespace asio = boost::asio;

// The rendered placeholder values of one notice: device, check, status,
// previous, message, at and days. Never a secret.
boost::json::object payload(const Observation& o, const Notice& notice);

// Decides the beat against the check's locked state and queues one outbox
// row per notice and channel, all on `tx`. The caller runs it in a
// savepoint: on an error it rolls that back and keeps the beat.
asio::awaitable<std::expected<void, Error>> observe(pg::Executor tx, Observation o);

// Makes a new check notify exactly the channels that are on by default,
// on the caller's transaction. The resend setting is left at none.
asio::awaitable<std::expected<void, Error>> adopt_defaults(pg::Executor tx, CheckId check);

// Every listed check gets an entry; three statements for any number.
asio::awaitable<std::expected<std::unordered_map<CheckId, CheckNotifications>, Error>> for_checks(
    pg::Pool pool, std::vector<CheckId> checks);

}  // namespace hub::fleet::notifications::observe
