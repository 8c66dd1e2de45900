/*
 * Holds the SQL for agent tokens, enrolment codes, batches, inventories and stale marks, with thin
 * functions that run it and turn rows and errors into Results. Where a lookup gives an optional,
 * empty means that no row matched, while a failed statement or an unreadable column is an error.
 * Functions taking a pg::Executor or a transaction leave the commit to their caller. The queue
 * functions put a statement on a transaction and return an Answer, which a partner function reads
 * later. Validity is decided inside the statements, against an instant the caller passes in.
 */
#include "fleet/metrics/ingest/store.hpp"

#include <span>

#include "fleet/metrics/store/writes.hpp"

namespace hub::fleet::metrics::ingest::store {

namespace {

// The first use of a renewed token. The pending pair becomes the current one, and the old token
// stops matching in the same statement. SET expressions read the row as it was before the update,
// so clearing the next columns does not disturb the copy. The comparison is strict: a token whose
// expiry equals $2 is already over.
constexpr std::string_view kPromote =
    "UPDATE metrics.agents SET token_sha256 = next_token_sha256, expires_at = next_expires_at, "
    "next_token_sha256 = NULL, next_expires_at = NULL WHERE next_token_sha256 = $1 AND "
    "next_expires_at > $2 RETURNING device_id";
constexpr std::string_view kCurrent =
    "SELECT device_id FROM metrics.agents WHERE token_sha256 = $1 AND expires_at > $2";
// Writes only the pending pair and leaves the current token as it is. A second renewal with the
// same current token overwrites the pending digest, so only the successor issued last can be
// promoted.
constexpr std::string_view kRenew =
    "UPDATE metrics.agents SET next_token_sha256 = $2, next_expires_at = $4 WHERE token_sha256 = "
    "$1 AND expires_at > $3 RETURNING device_id";
// This only reads. The code stays open until kRedeem spends it, so a match here reserves nothing.
constexpr std::string_view kCodeDevice =
    "SELECT device_id FROM metrics.enrolments WHERE code_sha256 = $1 AND used_at IS NULL AND "
    "expires_at > $2";
constexpr std::string_view kLockNamed = "SELECT name FROM devices.devices WHERE id = $1 FOR UPDATE";
// The tests for unused and unexpired are part of the update itself, so of two requests bringing
// the same code at most one changes the row.
constexpr std::string_view kRedeem =
    "UPDATE metrics.enrolments SET used_at = $2 WHERE code_sha256 = $1 AND device_id = $3 AND "
    "used_at IS NULL AND expires_at > $2";
constexpr std::string_view kAgentSource =
    "UPDATE devices.devices SET metrics_source = 'agent' WHERE id = $1";
// Keeps one row for each device. On a conflict the pending token is dropped along with the old
// current one, so neither works after a new enrolment. last_batch_at goes back to NULL, which
// keeps the agent out of the stale search until its first batch.
constexpr std::string_view kReplaceToken =
    "INSERT INTO metrics.agents (device_id, token_sha256, expires_at) VALUES ($1, $2, $3) ON "
    "CONFLICT (device_id) DO UPDATE SET token_sha256 = excluded.token_sha256, expires_at = "
    "excluded.expires_at, next_token_sha256 = NULL, next_expires_at = NULL, last_batch_at = NULL, "
    "stale_at = NULL";
constexpr std::string_view kDeleteOpenCodes =
    "DELETE FROM metrics.enrolments WHERE device_id = $1 AND used_at IS NULL";
constexpr std::string_view kInsertCode =
    "INSERT INTO metrics.enrolments (code_sha256, device_id, expires_at) VALUES ($1, $2, $3)";
constexpr std::string_view kDeleteAgent = "DELETE FROM metrics.agents WHERE device_id = $1";
constexpr std::string_view kDeleteCodes = "DELETE FROM metrics.enrolments WHERE device_id = $1";
constexpr std::string_view kSourceForUpdate =
    "SELECT metrics_source FROM devices.devices WHERE id = $1 FOR UPDATE";
// The CTE locks the agent's row and keeps the earlier stale_at, which the update clears; without
// it the statement could not tell whether the agent had been stale. The digest and expiry are
// checked again here, so a token replaced since admission matches no row. GREATEST passes over
// NULL, so a first batch sets last_batch_at, and a batch with an earlier instant does not move it
// back.
constexpr std::string_view kBatchArrived =
    "WITH old AS ( SELECT device_id, stale_at FROM metrics.agents WHERE device_id = $1 AND "
    "token_sha256 = $2 AND expires_at > $3 FOR UPDATE) UPDATE metrics.agents a SET last_batch_at "
    "= GREATEST(a.last_batch_at, $3), stale_at = NULL FROM old WHERE a.device_id = old.device_id "
    "RETURNING old.stale_at IS NOT NULL";
// Gives the number of series created since $2 as it would stand after this batch. With 40 created
// since then, and a batch naming three known pairs and one new pair twice, DISTINCT counts the new
// pair once and the result is 41.
constexpr std::string_view kCreatedSeries =
    "SELECT (SELECT count(*) FROM metrics.series WHERE device_id = $1 AND created_at >= $2) + "
    "(SELECT count(*) FROM (SELECT DISTINCT n.kind, n.label FROM unnest($3::text[], $4::text[]) "
    "AS n(kind, label) WHERE NOT EXISTS (SELECT 1 FROM metrics.series s WHERE s.device_id = $1 "
    "AND s.kind = n.kind AND s.label = n.label)) AS fresh)";
constexpr std::string_view kDeleteInventory =
    "DELETE FROM metrics.inventories WHERE device_id = $1";
constexpr std::string_view kInsertInventory =
    "INSERT INTO metrics.inventories (device_id, architecture, os, os_version, found_at) VALUES "
    "($1, $2, $3, $4, $5)";
// UNNEST matches the three arrays by position and pads a shorter one with NULL, so they have to be
// equally long.
constexpr std::string_view kInsertTools =
    "INSERT INTO metrics.tools (device_id, name, version, reason) SELECT $1, name, version, reason "
    "FROM UNNEST($2::text[], $3::text[], $4::text[]) AS t (name, version, reason)";
constexpr std::string_view kInsertTargets =
    "INSERT INTO metrics.build_targets (device_id, target) SELECT $1, target FROM "
    "UNNEST($2::text[]) AS b (target)";
constexpr std::string_view kEnsurePartition = "SELECT metrics.ensure_day_partition($1)";

// Only the values actually inserted reach the aggregates: a value stored
// before is never counted twice. `kept` is each inserted value with the
// maximum pushed beside it, found by grouping the inserted values together
// with the pushed maxima on (series, time) rather than by joining the two: the
// server estimates the pushed values joined to their series at a row or two,
// with the arrays' lengths known or not, and joined them by a nested loop that
// scanned every pushed value again for each inserted one. That was two thirds
// of a 240-value batch's time and grows with the square of a batch; a grouping
// costs the same however it is planned. Each bucket takes the mean of the
// batch's values, merged with what it held weighted by the counts.
#define PELKO_FOLD(NAME, TABLE, UNIT)                                                              \
    NAME                                                                                           \
        " AS (INSERT INTO metrics." TABLE                                                          \
        " AS a (series_id, bucket, avg, min, max, count) SELECT series_id, date_trunc('" UNIT      \
        "', at, 'UTC'), avg(value), min(value), max(COALESCE(max, value)), count(*) FROM kept "    \
        "GROUP BY series_id, date_trunc('" UNIT                                                    \
        "', at, 'UTC') ON CONFLICT (series_id, bucket) DO UPDATE SET avg = a.avg + (excluded.avg " \
        "- a.avg) * (excluded.count::float8 / (a.count + excluded.count)), min = least(a.min, "    \
        "excluded.min), max = greatest(a.max, excluded.max), count = a.count + excluded.count)"
// clang-format off
constexpr std::string_view kAddPoints =
    "WITH pushed AS (SELECT s.id AS series_id, v.at, v.value, v.max FROM unnest($2::text[], "
    "$3::text[], $4::timestamptz[], $5::float8[], $6::float8[]) AS v(kind, label, at, value, max) "
    "JOIN metrics.series s ON s.device_id = $1 AND s.kind = v.kind AND s.label = v.label), "
    "added AS (INSERT INTO metrics.samples (series_id, at, value) SELECT series_id, at, value "
    "FROM pushed ON CONFLICT (series_id, at) DO NOTHING RETURNING series_id, at, value), "
    "kept AS (SELECT series_id, at, max(value) AS value, max(max) AS max FROM (SELECT "
    "series_id, at, value, NULL::float8 AS max, true AS inserted FROM added UNION ALL SELECT "
    "series_id, at, NULL::float8, max, false FROM pushed WHERE max IS NOT NULL) AS u GROUP BY "
    "series_id, at HAVING bool_or(inserted)), "
    PELKO_FOLD("to_minute", "minute", "minute") ", "
    PELKO_FOLD("to_hour", "hour", "hour") ", "
    PELKO_FOLD("to_day", "day", "day") " "
    "SELECT count(*) FROM kept";
// clang-format on
#undef PELKO_FOLD

// An agent that has sent no batch has a NULL last_batch_at; comparing that with the cutoff is not
// true, so it is not listed.
constexpr std::string_view kStaleCandidates =
    "SELECT device_id FROM metrics.agents WHERE stale_at IS NULL AND last_batch_at < $1 ORDER BY "
    "device_id";
// Repeats both conditions of the candidate search, so a batch or another mark that came after the
// listing leaves the row unchanged.
constexpr std::string_view kMarkStale =
    "UPDATE metrics.agents SET stale_at = $3 WHERE device_id = $1 AND stale_at IS NULL AND "
    "last_batch_at < $2";

// The span points into the digest and owns nothing. The coroutines here take their digests by
// value, which keeps the bytes alive in their frames while a query is awaited.
std::span<const std::uint8_t> bytes(const Digest& d) {
    return std::span<const std::uint8_t>(d.data(), d.size());
}

Error database(pg::Error e) {
    return Error::of_database(std::move(e));
}

// The metrics store's error, a vanished device read as such.
Error metrics_failure(pg::Error e) {
    return Error::of_metrics(metrics::store::record::device_missing(std::move(e)));
}

// Serves statements that take a digest as $1 and an instant as $2 and give a device id in the
// first column. Only the first row is read.
template <class Db>
asio::awaitable<Result<std::optional<DeviceId>>> one_device(Db db, std::string_view sql,
                                                            Digest token, pg::Timestamp now) {
    auto rows = co_await db.query(sql, bytes(token), now);
    if (!rows) {
        co_return std::unexpected(database(std::move(rows.error())));
    }
    if (rows->empty()) {
        co_return std::optional<DeviceId>();
    }
    auto id = rows->front().template get<DeviceId>(0);
    if (!id) {
        co_return std::unexpected(database(std::move(id.error())));
    }
    co_return std::optional<DeviceId>(*id);
}

}  // namespace

// Finds the device a token belongs to, and may write while doing so, since a pending token is
// promoted here. The pending digest is tried first for a reason: if another request has just
// promoted the same token, the first statement finds nothing and the second finds it as the
// current one. In the reverse order, a promotion between the two statements would be missed by
// both.
asio::awaitable<Result<std::optional<DeviceId>>> agent_of(pg::Pool pool, Digest token,
                                                          pg::Timestamp now) {
    auto promoted = co_await one_device(pool, kPromote, token, now);
    // Returns on an error as well as on a found device; only an answer without a row goes on to
    // the current token.
    if (!promoted || *promoted) {
        co_return promoted;
    }
    co_return co_await one_device(pool, kCurrent, token, now);
}

// Matches the current token alone. A token that is still pending gives an empty result until
// agent_of has promoted it.
asio::awaitable<Result<std::optional<DeviceId>>> renew(pg::Pool pool, Digest presented, Digest next,
                                                       pg::Timestamp now,
                                                       pg::Timestamp expires_at) {
    auto rows = co_await pool.query(kRenew, bytes(presented), bytes(next), now, expires_at);
    if (!rows) {
        co_return std::unexpected(database(std::move(rows.error())));
    }
    if (rows->empty()) {
        co_return std::optional<DeviceId>();
    }
    auto id = rows->front().get<DeviceId>(0);
    if (!id) {
        co_return std::unexpected(database(std::move(id.error())));
    }
    co_return std::optional<DeviceId>(*id);
}

asio::awaitable<Result<std::optional<DeviceId>>> code_device(pg::Pool pool, Digest code,
                                                             pg::Timestamp now) {
    co_return co_await one_device(pool, kCodeDevice, code, now);
}

// The row lock lasts as long as the transaction db belongs to, so later steps rely on it only
// within that transaction. An empty result means there is no such device.
asio::awaitable<Result<std::optional<std::string>>> lock_named(pg::Executor db, DeviceId device) {
    auto rows = co_await db.query(kLockNamed, device);
    if (!rows) {
        co_return std::unexpected(
            Error::of_devices(devices::Error::of_database(std::move(rows.error()))));
    }
    if (rows->empty()) {
        co_return std::optional<std::string>();
    }
    auto name = rows->front().get<std::string>(0);
    if (!name) {
        co_return std::unexpected(
            Error::of_devices(devices::Error::of_database(std::move(name.error()))));
    }
    co_return std::optional<std::string>(std::move(*name));
}

asio::awaitable<Result<bool>> redeem(pg::Executor db, Digest code, DeviceId device,
                                     pg::Timestamp now) {
    auto n = co_await db.execute(kRedeem, bytes(code), now, device);
    if (!n) {
        co_return std::unexpected(database(std::move(n.error())));
    }
    // False covers a code that is unknown, spent, expired or issued for another device; the
    // statement does not tell them apart.
    co_return *n == 1;
}

// The number of changed rows is not reported, so a missing device is no error here; lock_named is
// the step that finds that out.
asio::awaitable<Result<void>> set_agent_source(pg::Executor db, DeviceId device) {
    auto n = co_await db.execute(kAgentSource, device);
    if (!n) {
        co_return std::unexpected(
            Error::of_devices(devices::Error::of_database(std::move(n.error()))));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> replace_token(pg::Executor db, DeviceId device, Digest token,
                                            pg::Timestamp expires_at) {
    auto n = co_await db.execute(kReplaceToken, device, bytes(token), expires_at);
    if (!n) {
        co_return std::unexpected(database(std::move(n.error())));
    }
    co_return Result<void>{};
}

// The new code takes the place of the device's open ones, while spent codes stay. The two
// statements belong in one transaction: otherwise a failed insert would leave the device with its
// old code gone and no new one.
asio::awaitable<Result<void>> insert_code(pg::Executor db, DeviceId device, Digest code,
                                          pg::Timestamp expires_at) {
    auto removed = co_await db.execute(kDeleteOpenCodes, device);
    if (!removed) {
        co_return std::unexpected(database(std::move(removed.error())));
    }
    auto added = co_await db.execute(kInsertCode, bytes(code), device, expires_at);
    if (!added) {
        // The foreign key decides whether the device exists, so no lookup is needed beforehand and
        // a device deleted a moment ago is caught as well.
        if (pg::is_foreign_key_violation(added.error())) {
            co_return std::unexpected(Error::no_device());
        }
        co_return std::unexpected(database(std::move(added.error())));
    }
    co_return Result<void>{};
}

// Codes are deleted even when there was no agent row, because an open code could still be redeemed
// later. The result speaks of the agent row alone: a device that only had codes gives false.
asio::awaitable<Result<bool>> revoke(pg::Executor db, DeviceId device) {
    auto agents = co_await db.execute(kDeleteAgent, device);
    if (!agents) {
        co_return std::unexpected(database(std::move(agents.error())));
    }
    auto codes = co_await db.execute(kDeleteCodes, device);
    if (!codes) {
        co_return std::unexpected(database(std::move(codes.error())));
    }
    co_return *agents != 0;
}

namespace {

// Shared by the awaited and the queued lookup, so both read the row alike. An empty result means
// there is no device row; the word itself is not checked against the known sources here.
Result<std::optional<std::string>> source_of(pg::Result<pg::Rows> rows) {
    if (!rows) {
        return std::unexpected(
            Error::of_devices(devices::Error::of_database(std::move(rows.error()))));
    }
    if (rows->empty()) {
        return std::optional<std::string>();
    }
    auto word = rows->front().get<std::string>(0);
    if (!word) {
        return std::unexpected(
            Error::of_devices(devices::Error::of_database(std::move(word.error()))));
    }
    return std::optional<std::string>(std::move(*word));
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> source_for_update(pg::Executor db,
                                                                      DeviceId device) {
    auto rows = co_await db.query(kSourceForUpdate, device);
    co_return source_of(std::move(rows));
}

// The queued form of the locking read; its answer goes to the source_for_update overload that
// takes a pg::Answer.
pg::Answer queue_source_for_update(pg::Transaction& tx, DeviceId device) {
    return pg::queue_answered(tx, kSourceForUpdate, device);
}

Result<std::optional<std::string>> source_for_update(pg::Answer answer) {
    return source_of(answer.take());
}

pg::Answer queue_batch_arrived(pg::Transaction& tx, DeviceId device, Digest token,
                               pg::Timestamp now) {
    return pg::queue_answered(tx, kBatchArrived, device, bytes(token), now);
}

// Has three outcomes besides an error. Empty means the token was no longer current or had expired
// and nothing was updated, true means this batch ended a stale spell, and false means the agent
// was not marked.
Result<std::optional<bool>> batch_arrived(pg::Answer answer) {
    auto rows = answer.take();
    if (!rows) {
        return std::unexpected(database(std::move(rows.error())));
    }
    if (rows->empty()) {
        return std::optional<bool>();
    }
    auto was = rows->front().get<bool>(0);
    if (!was) {
        return std::unexpected(database(std::move(was.error())));
    }
    return std::optional<bool>(*was);
}

// kinds and labels are read as pairs by position, so entry n of both describes the same series.
asio::awaitable<Result<std::int64_t>> created_series(pg::Executor db, DeviceId device,
                                                     pg::Timestamp since,
                                                     std::vector<std::string> kinds,
                                                     std::vector<std::string> labels) {
    auto n = co_await db.query_value<std::int64_t>(kCreatedSeries, device, since, kinds, labels);
    if (!n) {
        co_return std::unexpected(metrics_failure(std::move(n.error())));
    }
    co_return *n;
}

asio::awaitable<Result<void>> write_inventory(pg::Executor db, DeviceId device,
                                              agent_core::inventory::Inventory inventory,
                                              pg::Timestamp found_at) {
    namespace inv = agent_core::inventory;
    // The inventory is replaced and not merged, so the old row goes first. Run outside a
    // transaction, a failure in a later step would leave the device with no inventory or half of
    // one.
    auto removed = co_await db.execute(kDeleteInventory, device);
    if (!removed) {
        co_return std::unexpected(metrics_failure(std::move(removed.error())));
    }
    const std::string arch(inv::as_str(inventory.architecture));
    const std::string os(inv::as_str(inventory.os));
    auto row =
        co_await db.execute(kInsertInventory, device, arch, os, inventory.os_version, found_at);
    if (!row) {
        co_return std::unexpected(metrics_failure(std::move(row.error())));
    }
    // Each tool adds one entry to all three vectors, with nullopt for a missing version or reason,
    // so that the same position stays with the same tool.
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> versions;
    std::vector<std::optional<std::string>> reasons;
    for (const inv::Tool& t : inventory.tools) {
        names.emplace_back(inv::as_str(t.name));
        versions.push_back(t.version);
        reasons.push_back(t.reason ? std::optional<std::string>(inv::as_str(*t.reason))
                                   : std::nullopt);
    }
    // Empty arrays unnest to no rows, so an inventory without tools passes through this statement
    // and inserts nothing; the same goes for the targets below.
    auto tools = co_await db.execute(kInsertTools, device, names, versions, reasons);
    if (!tools) {
        co_return std::unexpected(metrics_failure(std::move(tools.error())));
    }
    auto targets = co_await db.execute(kInsertTargets, device, inventory.build_targets);
    if (!targets) {
        co_return std::unexpected(metrics_failure(std::move(targets.error())));
    }
    co_return Result<void>{};
}

// No Answer is handed back, so the caller has nothing to read for this statement.
void queue_partition(pg::Transaction& tx, pg::Timestamp day) {
    tx.queue(kEnsurePartition, day);
}

// Queues the whole batch as one statement. Series must already exist: the join drops a value whose
// series is not found, without an error. As an example of the bucket merge, values 10 and 20
// reaching a minute that holds average 30 over 2 values give 30 + (15 - 30) * (2 / 4) = 22.5 over
// 4.
pg::Answer queue_points(pg::Transaction& tx, DeviceId device, const std::vector<PointRow>& rows) {
    // Turns the rows into one array for each column, so the statement takes six parameters however
    // many rows there are. Position n of the five arrays is always the same row.
    std::vector<std::string> kinds;
    std::vector<std::string> labels;
    std::vector<pg::Timestamp> times;
    std::vector<double> means;
    std::vector<std::optional<double>> maxima;
    kinds.reserve(rows.size());
    labels.reserve(rows.size());
    times.reserve(rows.size());
    means.reserve(rows.size());
    maxima.reserve(rows.size());
    for (const PointRow& r : rows) {
        kinds.push_back(r.kind);
        labels.push_back(r.label);
        times.push_back(r.at);
        means.push_back(r.mean);
        maxima.push_back(r.max);
    }
    return pg::queue_answered(tx, kAddPoints, device, kinds, labels, times, means, maxima);
}

// Gives how many values were newly inserted, not how many were pushed: a batch sent a second time
// gives 0, because its series and times are already stored.
Result<std::int64_t> points_stored(pg::Answer answer) {
    auto rows = answer.take();
    if (!rows) {
        return std::unexpected(metrics_failure(std::move(rows.error())));
    }
    // A count without grouping yields exactly one row, so a different number is treated as an
    // error before front is used.
    if (rows->size() != 1) {
        return std::unexpected(metrics_failure(pg::detail::row_count_error(rows->size())));
    }
    auto stored = rows->front().get<std::int64_t>(0);
    if (!stored) {
        return std::unexpected(metrics_failure(std::move(stored.error())));
    }
    return *stored;
}

asio::awaitable<Result<std::vector<DeviceId>>> stale_candidates(pg::Pool pool,
                                                                pg::Timestamp cutoff) {
    auto rows = co_await pool.query(kStaleCandidates, cutoff);
    if (!rows) {
        co_return std::unexpected(database(std::move(rows.error())));
    }
    std::vector<DeviceId> out;
    for (const auto& row : *rows) {
        auto id = row.get<DeviceId>(0);
        if (!id) {
            // One unreadable id fails the whole list, so the caller never works on a partial one.
            co_return std::unexpected(database(std::move(id.error())));
        }
        out.push_back(*id);
    }
    co_return out;
}

asio::awaitable<Result<bool>> mark_stale(pg::Executor db, DeviceId device, pg::Timestamp cutoff,
                                         pg::Timestamp now) {
    auto n = co_await db.execute(kMarkStale, device, cutoff, now);
    if (!n) {
        co_return std::unexpected(database(std::move(n.error())));
    }
    // False means the agent's row is gone, already marked, or has a batch at or after the cutoff.
    co_return *n == 1;
}

}  // namespace hub::fleet::metrics::ingest::store
