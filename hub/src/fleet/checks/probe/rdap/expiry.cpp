/*
 * Judges an expiration against the current instant. No date leaves the check undecided, a date
 * reached or passed fails it, and a date ahead passes, with a warning when fewer whole days remain
 * than the check asks for.
 */
#include "fleet/checks/probe/rdap/expiry.hpp"

#include <limits>

#include "text.hpp"

namespace hub::fleet::checks::probe::rdap::expiry {

using outcome::ProbeResult;
using outcome::Reason;

ProbeResult judge(std::optional<reply::Stamp> expires, std::uint32_t warn_days,
                  clock::Instant now) {
    if (!expires) {
        auto r = ProbeResult::failed(Reason::NoExpiryDate);
        r.kind = outcome::ResultKind::Undecided;
        return r;
    }
    const auto at = reply::stamp_of(now);
    if (*expires <= at) {
        auto r = ProbeResult::failed(Reason::DomainExpired);
        r.domain_not_after = expires->second;
        return r;
    }
    // Whole seconds between the two, the fractions included.
    auto left = (expires->second - at.second).count();
    if (expires->nanos < at.nanos) {
        --left;
    }
    // Division drops the started day: with 30 warning days, exactly 30 days left passes plainly,
    // while one second less counts as 29 and warns.
    const auto days = std::min<long long>(left / 86400, std::numeric_limits<std::int32_t>::max());
    ProbeResult r;
    r.ok = true;
    r.domain_not_after = expires->second;
    if (days < static_cast<long long>(warn_days)) {
        r.kind = outcome::ResultKind::Warning;
        r.message =
            text::clean(outcome::Failure(Reason::DomainExpiring).text(), outcome::message_limit);
    }
    return r;
}

}  // namespace hub::fleet::checks::probe::rdap::expiry
