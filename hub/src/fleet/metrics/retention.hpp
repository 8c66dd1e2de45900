#pragma once

// How long samples and their aggregates stay, and the daily pass that keeps
// the coming days' sample partitions in place, drops the old ones, trims the
// aggregates and removes idle series and the samples no series owns.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "fleet/metrics/error.hpp"
#include "fleet/metrics/model.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::metrics::retention {

namespace asio = boost::asio;

using Day = std::chrono::sys_days;

// Only `samples` follows the operator's setting; the aggregate spans are
// fixed.
struct Retention {
    std::chrono::seconds samples = std::chrono::days{30};
    std::chrono::seconds minute = std::chrono::days{7};
    std::chrono::seconds hour = std::chrono::days{90};
    std::chrono::seconds day = std::chrono::days{730};
};

// The samples cut-off is a whole UTC day; the others are exact instants,
// not aligned to any bucket.
struct Cutoffs {
    Day samples{};
    Instant minute{};
    Instant hour{};
    Instant day{};
    friend bool operator==(const Cutoffs&, const Cutoffs&) = default;
};

Cutoffs cutoffs(const Retention& retention, Instant now);

// 00:00:00 UTC of the instant's day.
Instant start_of_day(Instant at);

// How many days after today get their partition made ahead.
inline constexpr std::int32_t kDaysAhead = 7;

// The daily job: makes the partitions of today and the next seven days,
// then drops what `days` of samples (and the fixed aggregate spans) no
// longer keep.
asio::awaitable<std::expected<void, Error>> keep_partitions(pg::Pool pool, Instant now,
                                                            std::int32_t days);

// Drops the sample partitions before the samples cut-off, trims the
// aggregates, deletes idle series and the samples of vanished ones; the
// names of the dropped partitions. The present is the earlier of `now` and
// the database's clock, whose function refuses a cut-off past its own day.
asio::awaitable<std::expected<std::vector<std::string>, Error>> drop_expired_partitions(
    pg::Pool pool, Retention retention, Instant now);

asio::awaitable<std::expected<void, Error>> trim_aggregates(pg::Pool pool, Cutoffs cutoffs);

// Every series without any aggregate row and without a sample since
// `since`.
asio::awaitable<std::expected<void, Error>> delete_idle_series(pg::Pool pool, Instant since);

}  // namespace hub::fleet::metrics::retention
