/*
 * Runs the SQL behind the outbox. A row is inserted already due, leased by a claim, then marked
 * sent, rescheduled or given up, and deleted some time after it is finished. The `next_attempt_at`
 * that a claim returns has to come back unchanged as `lease` in the write that ends the try,
 * because the update matches on it. Database failures and unreadable rows come back as Error
 * values, while a lost lease is a plain false.
 */
#include "fleet/notifications/store/outbox.hpp"

#include <string>

namespace hub::fleet::notifications::store::outbox {

namespace {

// $6 is bound once and fills both created_at and next_attempt_at, so a row is due from the instant
// it is created. The columns not named here take their defaults.
constexpr std::string_view kInsert =
    "INSERT INTO notifications.outbox (id, channel_id, check_id, kind, payload, created_at, "
    "next_attempt_at) VALUES ($1, $2, $3, $4, $5, $6, $6)";
// The inner select locks the rows it picks, and SKIP LOCKED lets two claims run side by side
// without waiting for or sharing rows. RETURNING gives the updated values: with $1 at 12:00:00 and
// $2 at 60, a row due at 11:59 comes back with next_attempt_at 12:01:00 and the new try already
// counted.
constexpr std::string_view kClaimDue =
    "UPDATE notifications.outbox SET next_attempt_at = $1 + make_interval(secs => $2), "
    "attempts = attempts + 1 WHERE id IN ( SELECT id FROM notifications.outbox WHERE sent_at IS "
    "NULL AND given_up_at IS NULL AND next_attempt_at <= $1 ORDER BY next_attempt_at, id LIMIT $3 "
    "FOR UPDATE SKIP LOCKED) RETURNING id, channel_id, check_id, kind, payload, created_at, "
    "attempts, next_attempt_at";
// Finishing a row does not change next_attempt_at, so the token alone would still match
// afterwards. The two IS NULL tests keep a finished row from being finished again or moved back
// into the queue.
constexpr std::string_view kMarkSent =
    "UPDATE notifications.outbox SET sent_at = $3 WHERE id = $1 AND next_attempt_at = $2 AND "
    "sent_at IS NULL AND given_up_at IS NULL";
// The new due time also replaces the token, so the old lease stops matching once the row has
// moved. The try itself was already counted by the claim.
constexpr std::string_view kReschedule =
    "UPDATE notifications.outbox SET next_attempt_at = $3 WHERE id = $1 AND next_attempt_at = $2 "
    "AND sent_at IS NULL AND given_up_at IS NULL";
constexpr std::string_view kGiveUp =
    "UPDATE notifications.outbox SET given_up_at = $3 WHERE id = $1 AND next_attempt_at = $2 AND "
    "sent_at IS NULL AND given_up_at IS NULL";
// An unfinished row has neither time, so coalesce gives null, the comparison is not true and the
// row stays however old it is. A row finished exactly at the cut-off stays too.
constexpr std::string_view kDeleteFinished =
    "DELETE FROM notifications.outbox WHERE coalesce(sent_at, given_up_at) < $1";
constexpr std::string_view kChannelTurnedOff =
    "SELECT EXISTS (SELECT 1 FROM notifications.check_state WHERE check_id = $1) AND NOT EXISTS "
    "(SELECT 1 FROM notifications.check_channels WHERE check_id = $1 AND channel_id = $2)";

template <class T>
std::unexpected<Error> failed(pg::Result<T>& r) {
    return std::unexpected(Error::from(std::move(r.error())));
}

// Reads the columns by position, so the type list and the binding below must keep the order of
// RETURNING in kClaimDue.
std::expected<Outbox, Error> outbox_of(const pg::Row& row) {
    auto v = row.as<OutboxId, ChannelId, std::optional<CheckId>, std::string, pg::Json,
                    pg::Timestamp, std::int32_t, pg::Timestamp>();
    if (!v) {
        return failed(v);
    }
    auto& [id, channel, check, kind, payload, created, attempts, next] = *v;
    const auto k = notification_kind_from_stored(kind);
    // The negative count is refused before the cast to unsigned, where -1 would turn into
    // 4294967295.
    if (!k || attempts < 0) {
        return std::unexpected(Error::unreadable());
    }
    return Outbox{
        id,  channel, check, *k, std::move(payload), created, static_cast<std::uint32_t>(attempts),
        next};
}

// Binds id as $1, lease as $2 and the new time as $3; the three statements passed in must keep
// that numbering.
asio::awaitable<std::expected<bool, Error>> compare_and_set(pg::Executor tx, std::string_view sql,
                                                            OutboxId id, Instant lease,
                                                            Instant value) {
    auto changed = co_await tx.execute(sql, id, lease, value);
    if (!changed) {
        co_return failed(changed);
    }
    // No changed row means the lease was lost or the row is already finished, which is reported as
    // false and not as an error.
    co_return *changed == 1;
}

}  // namespace

asio::awaitable<std::expected<void, Error>> insert_outbox(pg::Executor tx, OutboxId id,
                                                          ChannelId channel,
                                                          std::optional<CheckId> check,
                                                          NotificationKind kind,
                                                          const pg::Json& payload, Instant at) {
    const std::string word(stored(kind));
    auto inserted = co_await tx.execute(kInsert, id, channel, check, word, payload, at);
    if (!inserted) {
        co_return failed(inserted);
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::vector<Outbox>, Error>> claim_due(pg::Pool pool, Instant now,
                                                                     std::chrono::seconds lease,
                                                                     std::int64_t limit) {
    // The secs argument of make_interval is a double precision, so the count is bound as a double.
    const double seconds = static_cast<double>(lease.count());
    auto rows = co_await pool.query(kClaimDue, now, seconds, limit);
    if (!rows) {
        co_return failed(rows);
    }
    std::vector<Outbox> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto o = outbox_of(row);
        if (!o) {
            co_return std::unexpected(std::move(o.error()));
        }
        out.push_back(std::move(*o));
    }
    co_return out;
}

asio::awaitable<std::expected<bool, Error>> mark_sent(pg::Executor tx, OutboxId id, Instant lease,
                                                      Instant at) {
    co_return co_await compare_and_set(tx, kMarkSent, id, lease, at);
}

asio::awaitable<std::expected<bool, Error>> reschedule(pg::Executor tx, OutboxId id, Instant lease,
                                                       Instant next) {
    co_return co_await compare_and_set(tx, kReschedule, id, lease, next);
}

asio::awaitable<std::expected<bool, Error>> give_up(pg::Executor tx, OutboxId id, Instant lease,
                                                    Instant at) {
    co_return co_await compare_and_set(tx, kGiveUp, id, lease, at);
}

asio::awaitable<std::expected<std::int64_t, Error>> delete_finished_before(pg::Pool pool,
                                                                           Instant cutoff) {
    auto deleted = co_await pool.execute(kDeleteFinished, cutoff);
    if (!deleted) {
        co_return failed(deleted);
    }
    co_return *deleted;
}

// Takes a plain CheckId although Outbox::check_id is optional, so the question can only be put for
// a row that has a check.
asio::awaitable<std::expected<bool, Error>> channel_turned_off(pg::Pool pool, CheckId check,
                                                               ChannelId channel) {
    auto off = co_await pool.query_value<bool>(kChannelTurnedOff, check, channel);
    if (!off) {
        co_return failed(off);
    }
    co_return *off;
}

}  // namespace hub::fleet::notifications::store::outbox
