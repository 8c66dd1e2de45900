#pragma once

// Calendar arithmetic of the retention work: calendar months back from an
// instant, and the cut-offs by which many old day partitions are dropped a
// batch at a time.

#include <chrono>
#include <optional>
#include <vector>

namespace hub::calendar {

// The same UTC wall time `months` calendar months earlier; a day the
// earlier month does not have becomes its last day (29 February gives 28
// February of a common year).
template <class Duration>
std::chrono::sys_time<Duration> months_before(std::chrono::sys_time<Duration> at,
                                              std::chrono::months months) {
    using namespace std::chrono;
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    year_month_day earlier = ymd - months;
    if (!earlier.ok()) {
        earlier = year_month_day_last{earlier.year(), month_day_last{earlier.month()}};
    }
    return sys_days{earlier} + (at - day);
}

// Day partitions dropped per statement: a drop holds the parent table
// exclusively until it commits, so writers wait at most one batch.
inline constexpr std::chrono::days drop_batch{30};

// The cut-offs to drop every partition before `last` with, in order: one
// per batch from the oldest partition's day, none reaching past `bound`,
// then `last` itself, which the database judges against its own clock.
// `bound` is the first kept day by the earlier of the hub's and the
// database's clocks, so a hub clock running ahead drops nothing early.
std::vector<std::chrono::sys_days> drop_cutoffs(std::optional<std::chrono::sys_days> oldest,
                                                std::chrono::sys_days bound,
                                                std::chrono::sys_days last);

}  // namespace hub::calendar
