#pragma once

// The one operation that changes a stored check, inside the caller's
// transaction and in a savepoint of its own: the row locked, the name
// judged, the new configuration prepared against the stored one (the type
// kept, an empty HTTP or SNMP secret keeping the stored one, a push check
// getting its new token), its secrets sealed, one UPDATE and the row read
// back. Status, failures and due time are never touched.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "fleet/checks/error.hpp"
#include "fleet/checks/model.hpp"
#include "fleet/checks/sealing.hpp"
#include "pg/session.hpp"

namespace hub::fleet::checks {

boost::asio::awaitable<std::expected<model::Check, Error>> update_check(pg::Executor tx,
                                                                        sealing::Access access,
                                                                        CheckId id,
                                                                        model::CheckChange change);

// The sealed bytes of a prepared configuration: its HTTP or SNMP secrets,
// or a push check's token; none when it holds no secret.
std::expected<std::optional<pg::Bytes>, Error> sealed_of(const sealing::Access& access, CheckId id,
                                                         const rules::Prepared& prepared);

}  // namespace hub::fleet::checks
