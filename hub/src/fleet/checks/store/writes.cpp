/*
 * Runs the SQL that reads, locks, adds, pauses, reschedules and deletes check rows, and turns
 * database failures into Error values. Insert and remove open a nested transaction on the caller's
 * executor, roll it back when a statement fails and commit it at the end, so the caller's own
 * transaction still decides whether the change lasts. The plain reads and the due-time update go
 * through the pool or executor directly. Parameters and result columns are matched by position, so
 * each statement and the call that uses it must change together.
 */
#include "fleet/checks/store/writes.hpp"

#include <algorithm>
#include <limits>

#include "fleet/checks/store.hpp"

namespace hub::fleet::checks::store::writes {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO checks.checks (id, device_id, parent_id, parent_type, type, name, "
    "interval_seconds, retries, retry_interval_seconds, degraded_threshold_ms, invert, config, "
    "push_token, secrets_sealed) VALUES ($1, $2, $3, CASE WHEN $3::uuid IS NULL THEN NULL ELSE "
    "'group' END, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)";
// The column order is the one current_for_update unpacks by type. FOR UPDATE holds back other
// writers of the row while the caller works out its change from what it read.
constexpr std::string_view kCurrent =
    "SELECT type, secrets_sealed, config, snmp_legacy_host FROM checks.checks WHERE id = $1 FOR "
    "UPDATE";
constexpr std::string_view kSealed = "SELECT secrets_sealed FROM checks.checks WHERE id = $1";
// Shared by the pause and delete statements because one_row passes the results of both to
// rows::check_row.
#define PELKO_CHECK_COLUMNS                                                                     \
    "id, device_id, parent_id, type, name, interval_seconds, retries, retry_interval_seconds, " \
    "degraded_threshold_ms, invert, paused, config, created_at, updated_at, status, failures, " \
    "next_due_at, last_beat_at, cert_not_after, domain_not_after, resolved_ip, push_token"
// Expressions on the right see the row as it was, while RETURNING gives it as changed. Resuming
// keeps status and failures and clears just the due time.
constexpr std::string_view kSetPaused =
    "UPDATE checks.checks SET paused = $2, status = CASE WHEN $2 THEN 'unknown' ELSE status END, "
    "failures = CASE WHEN $2 THEN 0 ELSE failures END, next_due_at = NULL, updated_at = now() "
    "WHERE id = $1 RETURNING " PELKO_CHECK_COLUMNS;
constexpr std::string_view kLockForDelete =
    "SELECT " PELKO_CHECK_COLUMNS " FROM checks.checks WHERE id = $1 FOR UPDATE";
#undef PELKO_CHECK_COLUMNS
constexpr std::string_view kDelete = "DELETE FROM checks.checks WHERE id = $1";
// A plain = against null is not true in SQL, so a check whose due time was cleared would not match
// and could not be given a new one.
constexpr std::string_view kSetNextDue =
    "UPDATE checks.checks SET next_due_at = $3 WHERE id = $1 AND next_due_at IS NOT DISTINCT "
    "FROM $2";

// The range constraints refuse what does not fit; the largest int32 keeps
// such a value refused instead of wrapping it into range.
std::int32_t bound(std::uint32_t v) {
    // 3000000000 becomes 2147483647, where a bare cast would give -1294967296.
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

asio::awaitable<std::expected<std::optional<pg::Bytes>, Error>> sealed_secrets(pg::Pool pool,
                                                                               CheckId id) {
    auto found = co_await pool.query(kSealed, id);
    if (!found) {
        co_return std::unexpected(Error::of_database(std::move(found.error())));
    }
    if (found->empty()) {
        co_return std::unexpected(Error::not_found(id));
    }
    // Two kinds of absence stay apart: no row is NotFound above, while a row with a null column
    // succeeds with an empty optional.
    auto sealed = (*found)[0].get<std::optional<pg::Bytes>>(0);
    if (!sealed) {
        co_return std::unexpected(Error::of_database(std::move(sealed.error())));
    }
    co_return std::move(*sealed);
}

asio::awaitable<std::expected<Current, Error>> current_for_update(pg::Executor tx, CheckId id) {
    auto found = co_await tx.query(kCurrent, id);
    if (!found) {
        co_return std::unexpected(Error::of_database(std::move(found.error())));
    }
    if (found->empty()) {
        co_return std::unexpected(Error::not_found(id));
    }
    auto v = (*found)[0]
                 .as<std::string, std::optional<pg::Bytes>, pg::Json, std::optional<std::string>>();
    if (!v) {
        co_return std::unexpected(Error::of_database(std::move(v.error())));
    }
    auto& [type, sealed, config, legacy] = *v;
    co_return Current{std::move(type), std::move(sealed), std::move(config), std::move(legacy)};
}

asio::awaitable<std::expected<rows::Check, Error>> insert(pg::Executor db, NewCheck check) {
    auto nested = co_await pg::begin(db);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    const std::int32_t interval = bound(check.interval_seconds);
    const std::int32_t retries = bound(check.retries);
    const std::int32_t retry_interval = bound(check.retry_interval_seconds);
    const std::int32_t degraded = bound(check.degraded_threshold_ms);
    const std::string type(check.config.type().sql());
    const pg::Json config = rows::stored_config(check.config);
    // The arguments fill $1 to $13 in order. The parent is bound once, and the statement derives
    // parent_type from it.
    auto done = co_await nested->execute(
        kInsert, check.id, check.device, check.parent, type, check.name, interval, retries,
        retry_interval, degraded, check.invert, config, check.push_digest, check.secrets_sealed);
    if (!done) {
        // The error is taken out before the rollback so that the caller learns why the row was
        // refused; the outcome of the rollback is dropped.
        Error refused = rows::write_error(std::move(done.error()));
        auto undone = co_await nested->rollback();
        (void)undone;
        co_return std::unexpected(std::move(refused));
    }
    // Read through the nested transaction, since the new row is not yet visible to other
    // connections. A failed read undoes the insert too.
    auto stored = co_await fetch(*nested, check.id);
    if (!stored) {
        auto undone = co_await nested->rollback();
        (void)undone;
        co_return std::unexpected(std::move(stored.error()));
    }
    auto released = co_await nested->commit();
    if (!released) {
        co_return std::unexpected(Error::of_database(std::move(released.error())));
    }
    co_return std::move(*stored);
}

namespace {

// An empty result means that the id matched no row, which turns into NotFound here for set_paused.
std::expected<rows::Check, Error> one_row(const pg::Rows& found, CheckId id) {
    if (found.empty()) {
        return std::unexpected(Error::not_found(id));
    }
    auto row = rows::check_row(found[0]);
    if (!row) {
        return std::unexpected(Error::of_database(std::move(row.error())));
    }
    return rows::into_check(std::move(*row));
}

}  // namespace

asio::awaitable<std::expected<rows::Check, Error>> set_paused(pg::Executor tx, CheckId id,
                                                              bool paused) {
    // No savepoint here, unlike insert and remove: a failed statement is left for the caller's
    // transaction to deal with.
    auto found = co_await tx.query(kSetPaused, id, paused);
    if (!found) {
        co_return std::unexpected(Error::of_database(std::move(found.error())));
    }
    co_return one_row(*found, id);
}

asio::awaitable<std::expected<rows::Check, Error>> remove(pg::Executor tx, CheckId id) {
    auto nested = co_await pg::begin(tx);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    // The row is read before the delete because the caller gets the check as it was. The lock
    // keeps another writer from changing it between the two statements.
    auto found = co_await nested->query(kLockForDelete, id);
    if (!found) {
        Error e = Error::of_database(std::move(found.error()));
        auto undone = co_await nested->rollback();
        (void)undone;
        co_return std::unexpected(std::move(e));
    }
    if (found->empty()) {
        auto undone = co_await nested->rollback();
        (void)undone;
        co_return std::unexpected(Error::not_found(id));
    }
    auto removed = co_await nested->execute(kDelete, id);
    if (!removed) {
        Error e = Error::of_database(std::move(removed.error()));
        auto undone = co_await nested->rollback();
        (void)undone;
        co_return std::unexpected(std::move(e));
    }
    auto released = co_await nested->commit();
    if (!released) {
        co_return std::unexpected(Error::of_database(std::move(released.error())));
    }
    co_return one_row(*found, id);
}

asio::awaitable<std::expected<bool, Error>> set_next_due(pg::Pool pool, CheckId id,
                                                         std::optional<pg::Timestamp> expected,
                                                         pg::Timestamp next) {
    auto changed = co_await pool.execute(kSetNextDue, id, expected, next);
    if (!changed) {
        co_return std::unexpected(Error::of_database(std::move(changed.error())));
    }
    // If two writers both read 10:00, the first moves it to 10:01 and changes one row. The second
    // still expects 10:00, changes none and gets false, which is a lost race and not an error.
    co_return *changed == 1;
}

}  // namespace hub::fleet::checks::store::writes
