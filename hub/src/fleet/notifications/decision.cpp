/*
 * Works out from one observation and a check's previous state which notices are due and what state
 * follows. Time comes with the observation and the new state goes back in the Decision, so the
 * caller has to keep it for the next call, or the same notices come up again.
 */
#include "fleet/notifications/decision.hpp"

#include <algorithm>
#include <limits>

namespace hub::fleet::notifications::decision {

namespace {

constexpr std::int64_t kDaySeconds = 86400;

// Whole days from `at` to `not_after`, toward zero, an expired date 0.
std::uint32_t days_left(Instant at, Instant not_after) {
    // The division takes the count as microseconds: 36 hours give 1 day, 12 hours give 0.
    const auto us = (not_after - at).count();
    const std::int64_t days = us / (kDaySeconds * 1'000'000);
    if (days <= 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(days, std::numeric_limits<std::uint32_t>::max()));
}

void expiry(ExpirySubject subject, Instant at, Instant not_after,
            const std::vector<std::uint16_t>& thresholds, NotificationKind kind, Decision& d) {
    auto& marks = d.state.expiry_marks;
    // Another expiry date, as after a renewal, drops the subject's old marks, so its thresholds
    // can fire again.
    std::erase_if(marks, [&](const ExpiryMark& m) {
        return m.subject == subject && m.not_after != not_after;
    });
    const std::uint32_t left = days_left(at, not_after);
    bool added = false;
    for (std::uint16_t t : thresholds) {
        if (left >= t) {
            continue;
        }
        const ExpiryMark mark{not_after, t, subject};
        if (std::find(marks.begin(), marks.end(), mark) != marks.end()) {
            continue;
        }
        marks.push_back(mark);
        added = true;
    }
    // Several thresholds crossed at once give one notice. With 30, 14 and 7 and 10 days left, 30
    // and 14 are marked together; 7 follows at 6 days.
    if (added) {
        d.notices.push_back(Notice{kind, left});
    }
}

}  // namespace

Decision decide(const Observation& o, const CheckState& current, std::uint16_t resend_every_beats,
                const std::vector<std::uint16_t>& certificate_days) {
    Decision d{current, {}};
    // The state stays as it was, so a count of down beats resumes afterwards, and expiry dates
    // wait too.
    if (o.covered || o.status == Status::Maintenance || o.status == Status::Unknown) {
        return d;
    }
    if (o.status == Status::Up || o.status == Status::Degraded) {
        if (current.notified == Status::Down) {
            d.notices.push_back(Notice{NotificationKind::Up, std::nullopt});
        }
        d.state.notified = o.status;
        d.state.down_beats = 0;
    } else if (current.notified != Status::Down) {
        d.notices.push_back(Notice{NotificationKind::Down, std::nullopt});
        d.state.notified = Status::Down;
        d.state.down_beats = 0;
    } else {
        // Stops at the maximum instead of wrapping to 0. With a resend value of 3, the third beat
        // after the Down notice gives StillDown and restarts the count; 0 turns repeats off.
        const std::uint32_t beats = current.down_beats == std::numeric_limits<std::uint32_t>::max()
                                        ? current.down_beats
                                        : current.down_beats + 1;
        if (resend_every_beats == 0 || beats < resend_every_beats) {
            d.state.down_beats = beats;
        } else {
            d.notices.push_back(Notice{NotificationKind::StillDown, std::nullopt});
            d.state.down_beats = 0;
        }
    }
    if (o.cert_not_after) {
        expiry(ExpirySubject::Certificate, o.at, *o.cert_not_after, certificate_days,
               NotificationKind::CertificateExpiry, d);
    }
    if (o.domain_not_after) {
        expiry(ExpirySubject::Domain, o.at, *o.domain_not_after, certificate_days,
               NotificationKind::DomainExpiry, d);
    }
    return d;
}

}  // namespace hub::fleet::notifications::decision
