#pragma once

// The time rules of the scheduler: the first due time of a new or overdue
// check spread over one interval, when a check counts as late and the
// memory of those already reported, and the retry time after an attempt
// that stored nothing. Pure: instants in, an instant or a yes/no out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fleet/checks/store/rows.hpp"
#include "pg/types.hpp"

namespace hub::fleet::checks::scheduler {

using Instant = pg::Timestamp;
using Rng = std::mt19937_64;
using store::rows::Due;

namespace schedule {

// Devices with new beats are read from this long before the last read, and
// a device whose status could not be settled is tried again this much later.
inline constexpr std::chrono::seconds kMargin{5};

// The check's interval, a stored 0 counting as 1 second.
std::chrono::seconds interval(const Due& due);

// Push checks: exactly one interval on. Others: a random millisecond of one
// interval, domain expiry checks not before an interval after their last beat.
Instant new_due(const Due& due, Instant now, Rng& rng);

// The two halves of new_due: the draw of its random offset (whole
// milliseconds, 0 up to one interval less 1 ms), and the due time that a
// drawn offset gives.
std::uniform_int_distribution<std::int64_t> offset_draw(const Due& due);
Instant due_at_offset(const Due& due, Instant now, std::int64_t offset_ms);

// No due time, a due time before the scheduler's start, or a domain expiry
// check due sooner than an interval after its last beat.
bool needs_new_due(const Due& due, Instant since);

// More than two intervals behind, counted from the later of the due time
// and the scheduler's start.
bool is_late(std::optional<Instant> due, std::uint32_t interval_seconds, Instant since,
             Instant now);

// The retry time after a failed attempt: the retry interval on, and for a
// domain expiry check not before an interval after the attempt (when it
// probed) or after its last beat.
Instant back_off(const Due& due, Instant attempt, bool probed);

// "Check {} on {} stopped: ..." for a moved device's SNMP secrets.
std::string moved_secrets_message(std::string_view check, std::string_view device);

}  // namespace schedule

// The checks already reported late.
class Watchdog {
  public:
    // True when the check was not in it yet.
    bool insert(const CheckId& id) { return ids_.insert(id).second; }
    void erase(const CheckId& id) { ids_.erase(id); }
    bool contains(const CheckId& id) const { return ids_.contains(id); }
    // Keeps only these ids.
    void retain(const std::vector<CheckId>& due);
    std::size_t size() const { return ids_.size(); }

  private:
    std::unordered_set<CheckId> ids_;
};

}  // namespace hub::fleet::checks::scheduler
