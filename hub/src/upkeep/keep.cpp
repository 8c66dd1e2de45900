#include "upkeep/keep.hpp"

#include <optional>
#include <string_view>
#include <variant>

#include "fleet/checks/store/retention.hpp"
#include "fleet/events/retention.hpp"
#include "fleet/metrics/retention.hpp"
#include "fleet/retention/retention.hpp"

namespace hub::upkeep {

namespace asio = boost::asio;

asio::awaitable<fleet::events::upkeep::Outcome> keep(pg::Pool pool, clock::Instant now) {
    using fleet::retention::Subject;
    auto read = co_await fleet::retention::periods(pool);
    if (!read) {
        const bool unreadable =
            std::holds_alternative<fleet::retention::Error::Unreadable>(read.error().kind);
        co_return std::unexpected(std::string_view(unreadable ? "unreadable" : "database"));
    }
    const fleet::retention::Periods periods = *read;
    std::optional<std::string_view> fault;

    const pg::Timestamp at = std::chrono::floor<std::chrono::microseconds>(now);
    auto checks = co_await fleet::checks::drop_expired(pool, at, periods.days(Subject::Heartbeats));
    if (!checks) {
        fault = "database";
    }
    auto events = co_await fleet::events::keep_partitions(pool, now, periods.days(Subject::Events));
    if (!events && !fault) {
        fault = fleet::events::fault(events.error());
    }
    auto samples = co_await fleet::metrics::retention::keep_partitions(
        pool, at, periods.days(Subject::Metrics));
    if (!samples && !fault) {
        fault = "database";
    }
    // Notification deliveries join here once their area stores them.
    if (fault) {
        co_return std::unexpected(*fault);
    }
    co_return fleet::events::upkeep::Outcome{};
}

}  // namespace hub::upkeep
