/*
 * Computes when a check runs next and when it counts as late, working only on the row and the
 * instants handed in. A new due time goes through offset_draw and then due_at_offset, so a given
 * offset gives the same result each time. needs_new_due applies the same domain expiry floor as
 * due_at_offset, so a time just produced is not drawn again while the last beat stays the same.
 */
#include "fleet/checks/scheduler/schedule.hpp"

#include <algorithm>
#include <unordered_set>

namespace hub::fleet::checks::scheduler {

namespace schedule {

namespace {

bool is_type(const Due& due, config::CheckType::Value type) {
    return due.config && due.config->type() == type;
}

}  // namespace

std::chrono::seconds interval(const Due& due) {
    return std::chrono::seconds(std::max<std::uint32_t>(due.interval_seconds, 1));
}

// Both ends of the distribution are inclusive: 60 s gives 0 to 59999 ms. The 1 second minimum in
// interval keeps the upper end at 999 or more, never below zero.
std::uniform_int_distribution<std::int64_t> offset_draw(const Due& due) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval(due)).count();
    return std::uniform_int_distribution<std::int64_t>(0, ms - 1);
}

Instant due_at_offset(const Due& due, Instant now, std::int64_t offset_ms) {
    const auto i = interval(due);
    if (is_type(due, config::CheckType::Push)) {
        return now + i;
    }
    Instant at = now + std::chrono::milliseconds(offset_ms);
    // With an interval of 24 h, a beat 1 h ago and an offset of 2 h, the floor wins and the check
    // is due in 23 h.
    if (is_type(due, config::CheckType::DomainExpiry) && due.last_beat_at) {
        at = std::max(at, *due.last_beat_at + i);
    }
    return at;
}

Instant new_due(const Due& due, Instant now, Rng& rng) {
    auto draw = offset_draw(due);
    return due_at_offset(due, now, draw(rng));
}

bool needs_new_due(const Due& due, Instant since) {
    if (!due.next_due_at) {
        return true;
    }
    if (*due.next_due_at < since) {
        return true;
    }
    return is_type(due, config::CheckType::DomainExpiry) && due.last_beat_at &&
           *due.next_due_at < *due.last_beat_at + interval(due);
}

bool is_late(std::optional<Instant> due, std::uint32_t interval_seconds, Instant since,
             Instant now) {
    if (!due) {
        return false;
    }
    const std::chrono::seconds i(std::max<std::uint32_t>(interval_seconds, 1));
    // The comparison is strict: with a 60 s interval, a check due at 12:00:00 is not late at
    // 12:02:00 but is just after it.
    return std::max(*due, since) < now - 2 * i;
}

Instant back_off(const Due& due, Instant attempt, bool probed) {
    const Instant retry = attempt + std::chrono::seconds(due.retry_interval_seconds);
    if (!is_type(due, config::CheckType::DomainExpiry)) {
        return retry;
    }
    // An attempt that did not probe counts from the last beat; with no beat either, the plain
    // retry time stands.
    std::optional<Instant> base = probed ? std::optional<Instant>(attempt) : due.last_beat_at;
    if (!base) {
        return retry;
    }
    return std::max(retry, *base + interval(due));
}

std::string moved_secrets_message(std::string_view check, std::string_view device) {
    return "Check " + std::string(check) + " on " + std::string(device) +
           " stopped: the device host changed after its SNMP secrets were entered, so the hub "
           "removed them and sends nothing. Enter the community or the v3 passwords again";
}

}  // namespace schedule

void Watchdog::retain(const std::vector<CheckId>& due) {
    const std::unordered_set<CheckId> keep(due.begin(), due.end());
    std::erase_if(ids_, [&](const CheckId& id) { return !keep.contains(id); });
}

}  // namespace hub::fleet::checks::scheduler
