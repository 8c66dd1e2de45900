#pragma once

// The pure transitions of the build queue. Each takes a job and the time
// and gives a changed copy (a report may be refused instead); none does any
// input or output. Callers hold the job's row lock from reading it until
// they commit what a transition gave.

#include <string_view>
#include <variant>
#include <vector>

#include "fleet/builds/model.hpp"

namespace hub::fleet::builds::queue {

// Why a report is refused.
struct NotHolder {
    friend bool operator==(const NotHolder&, const NotHolder&) = default;
};
struct LeaseEnded {
    friend bool operator==(const LeaseEnded&, const LeaseEnded&) = default;
};
struct NotAllowed {
    JobState from;
    JobState to;
    friend bool operator==(const NotAllowed&, const NotAllowed&) = default;
};
using Refusal = std::variant<NotHolder, LeaseEnded, NotAllowed>;

// The job given to the builder under a new lease. The caller passes the
// oldest queued job of a target the builder's platform builds.
BuildJob claim(const BuildJob& job, const Builder& builder, Instant now);

// A builder's report: a renewal of the lease, a move on (claimed to
// building to uploading) or a failure with its cleaned reason.
std::variant<BuildJob, Refusal> report(const BuildJob& job, BuilderId caller, const Report& r,
                                       Instant now);

// The job after its lease ran out: queued again twice, failed the third time.
BuildJob expire(const BuildJob& job, Instant now);

// The job moved to `state`, with that state's time and the change time set.
BuildJob entered(const BuildJob& job, JobState state, Instant now);

// The targets a platform builds, in target order.
std::vector<Target> buildable(Os os, Arch arch);

// The end of publishing: published, or failed with the publisher's last
// problem as its reason.
BuildJob published(const BuildJob& job, Instant now);
BuildJob publish_failed(const BuildJob& job, std::string_view text, Instant now);

// "builder stopped 3 times": the reason of a job whose third lease ran out.
inline constexpr std::string_view kStoppedThreeTimes = "builder stopped 3 times";
inline constexpr std::uint8_t kMaxAttempts = 3;

}  // namespace hub::fleet::builds::queue
