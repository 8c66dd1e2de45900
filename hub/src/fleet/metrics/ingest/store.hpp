#pragma once

// The agent area's statements: token lookups, renewal and promotion,
// enrolment codes and their redemption, the agent row of a batch, the series
// cap, the tool inventory, the samples of a batch with their aggregates, and
// the stale mark.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/inventory.hpp"
#include "agent_core/points.hpp"
#include "agent_core/wire/secrets.hpp"
#include "fleet/metrics/ingest/error.hpp"
#include "ids.hpp"
#include "pg/answer.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"
#include "pg/types.hpp"

namespace hub::fleet::metrics::ingest::store {

namespace asio = boost::asio;
using agent_core::wire::Digest;
using ids::DeviceId;

template <class T>
using Result = std::expected<T, Error>;

// The device whose renewed token (promoted to current by this use) or
// current token has the digest and has not expired at `now`.
asio::awaitable<Result<std::optional<DeviceId>>> agent_of(pg::Pool pool, Digest token,
                                                          pg::Timestamp now);

// Stores the renewed token beside the presented current one.
asio::awaitable<Result<std::optional<DeviceId>>> renew(pg::Pool pool, Digest presented, Digest next,
                                                       pg::Timestamp now, pg::Timestamp expires_at);

// The device of an open code, read without a lock.
asio::awaitable<Result<std::optional<DeviceId>>> code_device(pg::Pool pool, Digest code,
                                                             pg::Timestamp now);
// Locks the device row; its name, or nothing without the device.
asio::awaitable<Result<std::optional<std::string>>> lock_named(pg::Executor db, DeviceId device);
// Spends the code when it is still the device's, open and unexpired.
asio::awaitable<Result<bool>> redeem(pg::Executor db, Digest code, DeviceId device,
                                     pg::Timestamp now);
asio::awaitable<Result<void>> set_agent_source(pg::Executor db, DeviceId device);
// The device's token row made or replaced: no renewed token, no batch yet,
// no stale mark.
asio::awaitable<Result<void>> replace_token(pg::Executor db, DeviceId device, Digest token,
                                            pg::Timestamp expires_at);

// Voids the device's open codes and stores the new one.
asio::awaitable<Result<void>> insert_code(pg::Executor db, DeviceId device, Digest code,
                                          pg::Timestamp expires_at);
// Deletes the device's token row and all its codes; whether a token row went.
asio::awaitable<Result<bool>> revoke(pg::Executor db, DeviceId device);

// The device's metrics source word, its row locked; nothing without it.
asio::awaitable<Result<std::optional<std::string>>> source_for_update(pg::Executor db,
                                                                      DeviceId device);

// The batch write's statements queued with their answers kept
// (pg::queue_answered): each is sent with the transaction's next call and
// read, after that call, by the function of the same name below.
pg::Answer queue_source_for_update(pg::Transaction& tx, DeviceId device);
Result<std::optional<std::string>> source_for_update(pg::Answer answer);
// Moves the last batch time forward and clears the stale mark when the token
// is still the device's current one; whether it was stale, or nothing.
pg::Answer queue_batch_arrived(pg::Transaction& tx, DeviceId device, Digest token,
                               pg::Timestamp now);
Result<std::optional<bool>> batch_arrived(pg::Answer answer);
// The device's series created since `since` plus the batch's (kind, label)
// pairs it does not have yet.
asio::awaitable<Result<std::int64_t>> created_series(pg::Executor db, DeviceId device,
                                                     pg::Timestamp since,
                                                     std::vector<std::string> kinds,
                                                     std::vector<std::string> labels);
asio::awaitable<Result<void>> write_inventory(pg::Executor db, DeviceId device,
                                              agent_core::inventory::Inventory inventory,
                                              pg::Timestamp found_at);
// Makes sure of the day's partition, queued on the transaction
// (pg::Transaction::queue): the next statement fails with its error, to be
// read as a metrics failure.
void queue_partition(pg::Transaction& tx, pg::Timestamp day);

// One value of a batch to store.
struct PointRow {
    std::string kind;
    std::string label;
    pg::Timestamp at;
    double mean = 0;
    std::optional<double> max;
};
// Stores the values under the device's series with their aggregates, in one
// statement, queued; points_stored reads how many samples were new.
pg::Answer queue_points(pg::Transaction& tx, DeviceId device, const std::vector<PointRow>& rows);
Result<std::int64_t> points_stored(pg::Answer answer);

// Agents with a batch on record before the cut-off and no stale mark.
asio::awaitable<Result<std::vector<DeviceId>>> stale_candidates(pg::Pool pool,
                                                                pg::Timestamp cutoff);
asio::awaitable<Result<bool>> mark_stale(pg::Executor db, DeviceId device, pg::Timestamp cutoff,
                                         pg::Timestamp now);

}  // namespace hub::fleet::metrics::ingest::store
