#include "fleet/checks/store/writes.hpp"

#include <algorithm>
#include <limits>

namespace hub::fleet::checks::store::writes {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO checks.checks (id, device_id, parent_id, parent_type, type, name, "
    "interval_seconds, retries, retry_interval_seconds, degraded_threshold_ms, invert, config, "
    "push_token, secrets_sealed) VALUES ($1, $2, $3, CASE WHEN $3::uuid IS NULL THEN NULL ELSE "
    "'group' END, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)";

// The range constraints refuse what does not fit; the largest int32 keeps
// such a value refused instead of wrapping it into range.
std::int32_t bound(std::uint32_t v) {
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

asio::awaitable<std::expected<void, Error>> insert(pg::Executor db, NewCheck check) {
    auto nested = co_await pg::begin(db);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    const std::int32_t interval = bound(check.interval_seconds);
    const std::int32_t retries = bound(check.retries);
    const std::int32_t retry_interval = bound(check.retry_interval_seconds);
    const std::int32_t degraded = bound(check.degraded_threshold_ms);
    const std::optional<pg::Bytes> sealed;
    auto done = co_await nested->execute(kInsert, check.id, check.device, check.parent, check.type,
                                         check.name, interval, retries, retry_interval, degraded,
                                         check.invert, check.config, check.push_token, sealed);
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    auto released = co_await nested->commit();
    if (!released) {
        co_return std::unexpected(Error::of_database(std::move(released.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::checks::store::writes
