#pragma once

// The outbox rows of notices waiting to be sent. A claim leases due rows
// by moving their next try past the lease; that `next_attempt_at` is the
// row's lease token, and every write that finishes or reschedules a row is
// a compare-and-set on its id and that token, so a try that outlived its
// lease leaves the newer claim's row alone.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "fleet/notifications/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::notifications {

using OutboxId = ids::Id<struct OutboxTag>;

// An unfinished outbox row as a claim returns it.
struct Outbox {
    OutboxId id;
    ChannelId channel_id;
    std::optional<CheckId> check_id;
    NotificationKind kind = NotificationKind::Test;
    pg::Json payload;
    Instant created_at;
    std::uint32_t attempts = 0;  // counting the claim that returned it
    Instant next_attempt_at;     // the lease token
};

}  // namespace hub::fleet::notifications

namespace hub::fleet::notifications::store::outbox {

namespace asio = boost::asio;

// A new row, due at once (at `at`) with no tries.
asio::awaitable<std::expected<void, Error>> insert_outbox(pg::Executor tx, OutboxId id,
                                                          ChannelId channel,
                                                          std::optional<CheckId> check,
                                                          NotificationKind kind,
                                                          const pg::Json& payload, Instant at);

// Leases at most `limit` unfinished rows due at `now`, earliest first (then
// by id), skipping rows another claim holds: each is due again `lease`
// after `now` and counts one more try. One statement, so its own
// transaction on the pool; a row that cannot be read fails the whole claim
// (the rows stay leased and come back when the lease ends).
asio::awaitable<std::expected<std::vector<Outbox>, Error>> claim_due(pg::Pool pool, Instant now,
                                                                     std::chrono::seconds lease,
                                                                     std::int64_t limit);

// The compare-and-set writes of a claimed row, by its id and lease token;
// each tells whether the row still held that lease (and so changed).
asio::awaitable<std::expected<bool, Error>> mark_sent(pg::Executor tx, OutboxId id, Instant lease,
                                                      Instant at);
asio::awaitable<std::expected<bool, Error>> reschedule(pg::Executor tx, OutboxId id, Instant lease,
                                                       Instant next);
asio::awaitable<std::expected<bool, Error>> give_up(pg::Executor tx, OutboxId id, Instant lease,
                                                    Instant at);

// Removes rows sent or given up before the cut-off; the count removed.
asio::awaitable<std::expected<std::int64_t, Error>> delete_finished_before(pg::Pool pool,
                                                                           Instant cutoff);

// True when the check still exists (it has a decision state) and no longer
// notifies the channel; a row of a deleted check is still sent.
asio::awaitable<std::expected<bool, Error>> channel_turned_off(pg::Pool pool, CheckId check,
                                                               ChannelId channel);

}  // namespace hub::fleet::notifications::store::outbox
