/*
 * Deletes stored data that has outlived the operator's periods, and makes the coming days of the
 * delivery log. The periods are read first, and without them nothing is touched. The four areas
 * then run one after another, each awaited before the next begins, and only the first fault is
 * kept for the result. The deliveries area follows the same pattern inside keep_deliveries, whose
 * error becomes a single fault word in keep.
 */
#include "upkeep/keep.hpp"

#include <optional>
#include <string_view>
#include <variant>

#include "fleet/checks/store/retention.hpp"
#include "fleet/events/retention.hpp"
#include "fleet/metrics/retention.hpp"
#include "fleet/notifications/store/deliveries.hpp"
#include "fleet/notifications/store/outbox.hpp"
#include "fleet/retention/retention.hpp"

namespace hub::upkeep {

namespace asio = boost::asio;

namespace {

namespace notifications = fleet::notifications;

// Finished outbox rows are kept this long.
constexpr std::chrono::seconds kFinishedNotices{604800};
// Delivery-log days made ahead of today.
constexpr std::int32_t kDeliveryDaysAhead = 7;

// Finished notices a week old, the delivery log's days ahead, and its days
// before the operator's period, taken from the earlier of the database's
// clock and the job's (the database refuses a cut-off past its own day).
asio::awaitable<std::expected<void, notifications::Error>> keep_deliveries(pg::Pool pool,
                                                                           pg::Timestamp at,
                                                                           std::uint16_t days) {
    // The first error of the steps below; later ones do not replace it, so the result names the
    // earliest failure.
    std::optional<notifications::Error> first;
    auto deleting =
        notifications::store::outbox::delete_finished_before(pool, at - kFinishedNotices);
    auto deleted = co_await std::move(deleting);
    if (!deleted) {
        first = deleted.error();
    }
    auto making = notifications::store::deliveries::create_days_ahead(pool, at, kDeliveryDaysAhead);
    auto made = co_await std::move(making);
    if (!made && !first) {
        first = made.error();
    }
    auto reading = notifications::store::deliveries::database_now(pool);
    auto database = co_await std::move(reading);
    // The cut-off cannot be worked out without the database's time, so the dropping is left out.
    // An error from an earlier step still takes precedence.
    if (!database) {
        co_return std::unexpected(first ? *first : database.error());
    }
    // If the database is still on day 99 when the job's clock says day 100, a period of 30 days
    // gives day 69 as the cut-off. The floor drops the time of day, since the log is dropped in
    // whole days.
    const auto earlier = std::min(*database, at);
    const pg::Date cutoff =
        std::chrono::floor<std::chrono::days>(earlier) - std::chrono::days(days);
    auto dropping = notifications::store::deliveries::drop_days_before(pool, cutoff, at);
    auto dropped = co_await std::move(dropping);
    if (!dropped && !first) {
        first = dropped.error();
    }
    if (first) {
        co_return std::unexpected(*first);
    }
    co_return std::expected<void, notifications::Error>{};
}

}  // namespace

// The result carries no counts: success is an empty Outcome, failure one word for the log.
asio::awaitable<fleet::events::upkeep::Outcome> keep(pg::Pool pool, clock::Instant now) {
    using fleet::retention::Subject;
    auto read = co_await fleet::retention::periods(pool);
    if (!read) {
        // Tells stored periods that could not be understood apart from a failure to read them at
        // all.
        const bool unreadable =
            std::holds_alternative<fleet::retention::Error::Unreadable>(read.error().kind);
        co_return std::unexpected(std::string_view(unreadable ? "unreadable" : "database"));
    }
    const fleet::retention::Periods periods = *read;
    std::optional<std::string_view> fault;

    // Timestamps for the database are in microseconds; rounding down keeps this one from lying
    // after now. The events area takes the unrounded time instead.
    const pg::Timestamp at = std::chrono::floor<std::chrono::microseconds>(now);
    auto checks = co_await fleet::checks::drop_expired(pool, at, periods.days(Subject::Heartbeats));
    if (!checks) {
        fault = "database";
    }
    auto events = co_await fleet::events::keep_partitions(pool, now, periods.days(Subject::Events));
    // The test of fault keeps an earlier area's word; the checks area needs none, being the first.
    if (!events && !fault) {
        fault = fleet::events::fault(events.error());
    }
    auto samples = co_await fleet::metrics::retention::keep_partitions(
        pool, at, periods.days(Subject::Metrics));
    if (!samples && !fault) {
        fault = "database";
    }
    auto deliveries = co_await keep_deliveries(pool, at, periods.days(Subject::Deliveries));
    if (!deliveries && !fault) {
        fault = notifications::kind_word(deliveries.error());
    }
    if (fault) {
        co_return std::unexpected(*fault);
    }
    co_return fleet::events::upkeep::Outcome{};
}

}  // namespace hub::upkeep
