/*
 * Reads and replaces the stored check defaults and gives a device a ping check built from them. A
 * row read here passes through defaults_of, which turns signed database integers into the model's
 * unsigned ones or refuses them. write_defaults goes the other way, clamping with bound, and then
 * takes the RETURNING row through the same defaults_row as read_defaults. add_default_check copies
 * the values into a new check.
 */
#include "fleet/checks/defaults.hpp"

#include <algorithm>
#include <boost/json/object.hpp>

#include "fleet/checks/store/rows.hpp"
#include "fleet/checks/store/writes.hpp"

namespace hub::fleet::checks {

namespace {

// Columns are read by position, so their order here, in the RETURNING list below and in the
// parameters of defaults_of has to stay the same.
constexpr std::string_view kDefaults =
    "SELECT interval_seconds, retries, retry_interval_seconds, degraded_threshold_ms FROM "
    "checks.defaults";

// Has no WHERE, so it updates whatever the table holds; on an empty table nothing comes back,
// which defaults_row reports as a missing row.
constexpr std::string_view kWriteDefaults =
    "UPDATE checks.defaults SET interval_seconds = $1, retries = $2, retry_interval_seconds = $3, "
    "degraded_threshold_ms = $4 RETURNING interval_seconds, retries, retry_interval_seconds, "
    "degraded_threshold_ms";

// Presents bad stored data as a database type error, so callers can handle it like a failed query.
Error stored_fault(std::string message) {
    return Error::of_database(
        pg::Error{.kind = pg::ErrorKind::Type, .message = std::move(message)});
}

Error out_of_range() {
    return stored_fault("a stored default is out of range");
}

}  // namespace

std::expected<model::CheckDefaults, Error> defaults_of(std::int32_t interval_seconds,
                                                       std::int32_t retries,
                                                       std::int32_t retry_interval_seconds,
                                                       std::int32_t degraded_threshold_ms) {
    // Without this test the casts would wrap silently: -1 would become 4294967295 seconds, and 256
    // retries would become 0.
    if (interval_seconds < 0 || retries < 0 || retries > 255 || retry_interval_seconds < 0 ||
        degraded_threshold_ms < 0) {
        return std::unexpected(out_of_range());
    }
    return model::CheckDefaults{static_cast<std::uint32_t>(interval_seconds),
                                static_cast<std::uint8_t>(retries),
                                static_cast<std::uint32_t>(retry_interval_seconds),
                                static_cast<std::uint32_t>(degraded_threshold_ms)};
}

namespace {

std::expected<model::CheckDefaults, Error> defaults_row(const pg::Rows& rows) {
    if (rows.empty()) {
        return std::unexpected(stored_fault("the check defaults row is missing"));
    }
    auto v = rows[0].as<std::int32_t, std::int32_t, std::int32_t, std::int32_t>();
    if (!v) {
        return std::unexpected(Error::of_database(std::move(v.error())));
    }
    auto& [interval, retries, retry, degraded] = *v;
    return defaults_of(interval, retries, retry, degraded);
}

// The query parameters are signed 32-bit, so larger values are cut to the maximum: 3000000000 is
// sent as 2147483647.
std::int32_t bound(std::uint32_t v) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, 2147483647u));
}

}  // namespace

asio::awaitable<std::expected<model::CheckDefaults, Error>> read_defaults(pg::Executor db) {
    auto found = co_await db.query(kDefaults);
    if (!found) {
        co_return std::unexpected(Error::of_database(std::move(found.error())));
    }
    co_return defaults_row(*found);
}

asio::awaitable<std::expected<model::CheckDefaults, Error>> write_defaults(
    pg::Executor tx, model::CheckDefaults defaults) {
    // The update gets a transaction of its own on tx, so a refused write or an unreadable result
    // can be undone here before the error goes back.
    auto nested = co_await pg::begin(tx);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    const std::int32_t interval = bound(defaults.intervalSeconds);
    const std::int32_t retries = defaults.retries;
    const std::int32_t retry = bound(defaults.retryIntervalSeconds);
    const std::int32_t degraded = bound(defaults.degradedThresholdMs);
    auto written = co_await nested->query(kWriteDefaults, interval, retries, retry, degraded);
    if (!written) {
        // The error is built before the rollback, and the rollback's own result is dropped, so the
        // caller learns why the write failed.
        Error refused = store::rows::write_error(std::move(written.error()));
        auto undone = co_await nested->rollback();
        (void)undone;
        co_return std::unexpected(std::move(refused));
    }
    // Checked before the commit, so a row that cannot be read back is rolled back.
    auto stored = defaults_row(*written);
    if (!stored) {
        auto undone = co_await nested->rollback();
        (void)undone;
        co_return std::unexpected(std::move(stored.error()));
    }
    auto released = co_await nested->commit();
    if (!released) {
        co_return std::unexpected(Error::of_database(std::move(released.error())));
    }
    // Returns what the database stored, which can differ from the argument after clamping.
    co_return *stored;
}

asio::awaitable<std::expected<void, Error>> add_default_check(pg::Executor db, DeviceId device) {
    const CheckId id = CheckId::make();
    auto rows = co_await db.query(kDefaults);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    if (rows->empty()) {
        co_return std::unexpected(stored_fault("the checks.defaults row is missing"));
    }
    const pg::Row& row = (*rows)[0];
    auto interval = row.get<std::int32_t>(0);
    auto retries = row.get<std::int32_t>(1);
    auto retry_interval = row.get<std::int32_t>(2);
    auto degraded = row.get<std::int32_t>(3);
    if (!interval || !retries || !retry_interval || !degraded) {
        co_return std::unexpected(stored_fault("the checks.defaults row cannot be read"));
    }
    auto defaults = defaults_of(*interval, *retries, *retry_interval, *degraded);
    if (!defaults) {
        co_return std::unexpected(std::move(defaults.error()));
    }
    store::writes::NewCheck check;
    check.id = id;
    check.device = device;
    check.name = "Ping";
    // The values are copied, so the check holds its own numbers rather than a link to the
    // defaults.
    check.interval_seconds = defaults->intervalSeconds;
    check.retries = defaults->retries;
    check.retry_interval_seconds = defaults->retryIntervalSeconds;
    check.degraded_threshold_ms = defaults->degradedThresholdMs;
    check.config = config::CheckConfig{config::Icmp{}};
    auto added = co_await store::writes::insert(db, std::move(check));
    if (!added) {
        co_return std::unexpected(std::move(added.error()));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::checks
