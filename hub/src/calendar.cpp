/*
 * Steps from the oldest day in 30-day batches and ends with `last`: in a common year, oldest 1
 * January with bound and last 1 April gives 31 January, 2 March, 1 April.
 */
#include "calendar.hpp"

#include <algorithm>

namespace hub::calendar {

std::vector<std::chrono::sys_days> drop_cutoffs(std::optional<std::chrono::sys_days> oldest,
                                                std::chrono::sys_days bound,
                                                std::chrono::sys_days last) {
    std::vector<std::chrono::sys_days> out;
    if (oldest) {
        const auto end = std::min(bound, last);
        // The strict comparison keeps `last` from being listed twice.
        for (auto cut = *oldest + drop_batch; cut < end; cut += drop_batch) {
            out.push_back(cut);
        }
    }
    out.push_back(last);
    return out;
}

}  // namespace hub::calendar
