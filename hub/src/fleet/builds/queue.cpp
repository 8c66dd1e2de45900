/*
 * Works out the next value of a build job for a claim, a builder's report, a lease that ran out or
 * the end of publishing. These transitions change state through entered(), which stamps the times,
 * and then set or clear the lease, the holder and the failure reason themselves. A claim starts a
 * lease of kLease, an accepted report that is not a failure restarts it, and an ending clears it.
 * Only report() checks the state it starts from; the other transitions trust the caller to pass a
 * fitting job.
 */
#include "fleet/builds/queue.hpp"

#include <algorithm>

#include "fleet/builds/log_lines.hpp"

namespace hub::fleet::builds::queue {

namespace {

// Uploading leads only to Failed here: Published is reached through published(), so a builder
// cannot report it.
bool allowed(JobState from, JobState to) {
    using S = JobState;
    switch (from) {
        case S::Claimed:
            return to == S::Building || to == S::Failed;
        case S::Building:
            return to == S::Uploading || to == S::Failed;
        case S::Uploading:
            return to == S::Failed;
        default:
            return false;
    }
}

}  // namespace

// Other states' times are kept, so a job queued again still carries its last claimed_at until the
// next claim.
BuildJob entered(const BuildJob& job, JobState state, Instant now) {
    BuildJob out = job;
    out.state = state;
    out.state_changed_at = now;
    switch (state) {
        case JobState::Queued:
            out.queued_at = now;
            break;
        case JobState::Claimed:
            out.claimed_at = now;
            break;
        case JobState::Building:
            out.building_at = now;
            break;
        case JobState::Uploading:
            out.uploading_at = now;
            break;
        case JobState::Published:
            out.published_at = now;
            break;
        case JobState::Failed:
            out.failed_at = now;
            break;
        case JobState::Cancelled:
            out.cancelled_at = now;
            break;
    }
    return out;
}

BuildJob claim(const BuildJob& job, const Builder& builder, Instant now) {
    BuildJob out = entered(job, JobState::Claimed, now);
    out.builder_id = builder.id;
    out.builder_name = builder.name;
    out.lease_ends_at = now + kLease;
    return out;
}

std::variant<BuildJob, Refusal> report(const BuildJob& job, BuilderId caller, const Report& r,
                                       Instant now) {
    if (!job.builder_id || *job.builder_id != caller || !is_leased(job.state)) {
        return Refusal{NotHolder{}};
    }
    // The end instant is already too late, matching the `lease_ends_at <= now` by which the store
    // finds ended leases.
    if (!job.lease_ends_at || now >= *job.lease_ends_at) {
        return Refusal{LeaseEnded{}};
    }
    const JobState asked = r.state.value_or(job.state);
    // Naming no state, or the current one, only renews: a repeated Building leaves building_at as
    // it was.
    if (asked == job.state) {
        BuildJob out = job;
        out.lease_ends_at = now + kLease;
        return out;
    }
    if (!allowed(job.state, asked)) {
        return Refusal{NotAllowed{job.state, asked}};
    }
    BuildJob out = entered(job, asked, now);
    if (asked == JobState::Failed) {
        out.lease_ends_at.reset();
        std::optional<std::string_view> reason;
        if (r.failure_reason) {
            reason = *r.failure_reason;
        }
        out.failure_reason = log_lines::reason(reason);
    } else {
        out.lease_ends_at = now + kLease;
    }
    return out;
}

BuildJob expire(const BuildJob& job, Instant now) {
    // Attempts 0 and 1 give n = 1 and 2 and queue the job again; 2 gives 3 and fails it. The
    // builder's name stays on the job, though its id goes.
    const unsigned n = std::min<unsigned>(job.attempts + 1u, 255u);
    BuildJob out;
    if (n <= 2) {
        out = entered(job, JobState::Queued, now);
    } else {
        out = entered(job, JobState::Failed, now);
        out.failure_reason = std::string(kStoppedThreeTimes);
    }
    out.attempts = static_cast<std::uint8_t>(std::min<unsigned>(n, kMaxAttempts));
    out.builder_id.reset();
    out.lease_ends_at.reset();
    return out;
}

// A platform matching neither pair gets an empty list, for which store::oldest_queued gives no
// job.
std::vector<Target> buildable(Os os, Arch arch) {
    std::vector<Target> out;
    if (os == Os::Linux && arch == Arch::X86_64) {
        out.push_back(Target::LinuxX86_64);
    }
    if (os == Os::Macos && arch == Arch::Aarch64) {
        out.push_back(Target::DarwinUniversal);
    }
    return out;
}

BuildJob published(const BuildJob& job, Instant now) {
    BuildJob out = entered(job, JobState::Published, now);
    out.lease_ends_at.reset();
    return out;
}

BuildJob publish_failed(const BuildJob& job, std::string_view text, Instant now) {
    BuildJob out = entered(job, JobState::Failed, now);
    out.lease_ends_at.reset();
    out.failure_reason = log_lines::reason(text);
    return out;
}

}  // namespace hub::fleet::builds::queue
