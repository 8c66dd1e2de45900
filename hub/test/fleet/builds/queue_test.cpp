// The queue's transitions as a builder, the lease sweep and the publisher
// meet them: leases that end exactly at their end, renewals that touch no
// time stamp, the moves a report may ask for, and three expiries.

#include "fleet/builds/queue.hpp"

#include <gtest/gtest.h>

#include "fleet/builds/error.hpp"

namespace hub::fleet::builds::queue {
namespace {

using namespace std::chrono_literals;

// Checks the job transitions as plain values: each call gets a job and an explicit moment and
// gives back the changed job, so the tests need no clock and no database. Jobs start from
// queued(), are leased with claim, and then go through report, expire, published or
// publish_failed. A report comes back as either a job or a Refusal, and refusal_text folds both
// into one string for comparing. Where a test needs a later state it sets the field directly
// instead of walking there, so builder and lease still hold what claim wrote.
const Instant t0{std::chrono::seconds{1'700'000'000}};

// The id is fresh on each call, so two calls give two different holders even under the same name.
// The platform is the one that can build the DarwinUniversal target of queued().
Builder builder(std::string name = "mac-mini") {
    Builder b;
    b.id = BuilderId::make();
    b.name = std::move(name);
    b.os = Os::Macos;
    b.arch = Arch::Aarch64;
    return b;
}

// State and attempts are not set here and keep the defaults of BuildJob.
BuildJob queued() {
    BuildJob j;
    j.id = BuildJobId::make();
    j.release_id = ReleaseId::make();
    j.target = Target::DarwinUniversal;
    j.version = Version{1, 4, 0};
    j.commit_sha = std::string(40, 'a');
    // All three times start equal, so a time that later differs from t0 was written by the
    // transition under test.
    j.created_at = j.queued_at = j.state_changed_at = t0;
    return j;
}

// A report with no state asks for no move; it only speaks for the lease.
Report asking(const BuildJob& j, std::optional<JobState> state,
              std::optional<std::string> reason = std::nullopt) {
    return Report{j.id, state, {}, std::move(reason)};
}

// The display text of a refused report, or "" when it was taken.
std::string refusal_text(const std::variant<BuildJob, Refusal>& r) {
    // get_if gives null when the variant holds a job, so a taken report falls through to the empty
    // text.
    if (const auto* refusal = std::get_if<Refusal>(&r)) {
        return display(refused(*refusal));
    }
    return "";
}

TEST(Queue, ClaimLeasesTheJobToTheBuilder) {
    const Builder b = builder();
    BuildJob j = queued();
    // A name left from an earlier claim must give way to the new builder's name.
    j.builder_name = "earlier";
    const BuildJob c = claim(j, b, t0 + 5s);
    EXPECT_EQ(c.state, JobState::Claimed);
    EXPECT_EQ(c.builder_id, b.id);
    EXPECT_EQ(c.builder_name, "mac-mini");
    // The lease runs 90 s from the claim, not from the queueing: 5 s + 90 s = 95 s after t0.
    EXPECT_EQ(c.lease_ends_at, t0 + 95s);
    EXPECT_EQ(c.claimed_at, t0 + 5s);
    EXPECT_EQ(c.state_changed_at, t0 + 5s);
    EXPECT_EQ(c.queued_at, t0);
    // A claim does not count as an attempt; expire is what raises the number.
    EXPECT_EQ(c.attempts, 0);
}

TEST(Queue, LeaseEndsExactlyAtItsEnd) {
    const Builder b = builder();
    const BuildJob c = claim(queued(), b, t0);
    const Instant end = *c.lease_ends_at;

    // The end itself is outside the lease. With a claim at t0 the end is t0 + 90 s, and a report
    // at that very moment is already too late.
    EXPECT_EQ(refusal_text(report(c, b.id, asking(c, std::nullopt), end)),
              "The lease ended; the job goes back to the queue.");
    EXPECT_EQ(refusal_text(report(c, b.id, asking(c, std::nullopt), end + 1s)),
              "The lease ended; the job goes back to the queue.");

    // A moment before: the lease runs 90 s from the report, nothing else moves.
    const Instant before = end - 1us;
    // Asking for the state the job already has is a renewal, not a move. The whole job is compared
    // below, so a changed state_changed_at would show. The new end is 89.999999 s + 90 s =
    // 179.999999 s after t0.
    auto renewed = report(c, b.id, asking(c, JobState::Claimed), before);
    ASSERT_TRUE(std::holds_alternative<BuildJob>(renewed));
    BuildJob expected = c;
    expected.lease_ends_at = before + 90s;
    EXPECT_EQ(std::get<BuildJob>(renewed), expected);

    // Once the sweep has expired it, the holder is no longer the holder.
    const BuildJob expired = expire(c, end);
    // The moment is the same as in the first refusal, but expire has cleared builder_id, so the
    // answer is about the holder and not about the lease end.
    EXPECT_EQ(refusal_text(report(expired, b.id, asking(expired, std::nullopt), end)),
              "This builder does not hold the job's lease.");
}

TEST(Queue, RefusesCallersThatDoNotHoldTheLease) {
    const Builder b = builder();
    const BuildJob c = claim(queued(), b, t0);
    EXPECT_EQ(refusal_text(report(c, BuilderId::make(), asking(c, std::nullopt), t0)),
              "This builder does not hold the job's lease.");
    // Builder id and lease stay as claimed, and t0 lies inside the lease, so the state alone
    // causes these refusals.
    for (JobState s :
         {JobState::Queued, JobState::Published, JobState::Failed, JobState::Cancelled}) {
        BuildJob j = c;
        j.state = s;
        EXPECT_EQ(refusal_text(report(j, b.id, asking(j, std::nullopt), t0)),
                  "This builder does not hold the job's lease.")
            << stored(s);
    }
}

TEST(Queue, ReportsMoveOnlyForward) {
    struct Case {
        JobState from;
        JobState to;
        const char* refusal;  // "" when the move is taken
    };
    const Case cases[] = {
        {JobState::Claimed, JobState::Building, ""},
        {JobState::Claimed, JobState::Failed, ""},
        {JobState::Building, JobState::Uploading, ""},
        {JobState::Building, JobState::Failed, ""},
        {JobState::Uploading, JobState::Failed, ""},
        {JobState::Claimed, JobState::Uploading, "A claimed build job cannot become uploading."},
        {JobState::Uploading, JobState::Building, "A uploading build job cannot become building."},
        {JobState::Uploading, JobState::Claimed, "A uploading build job cannot become claimed."},
        {JobState::Building, JobState::Published, "A building build job cannot become published."},
        {JobState::Claimed, JobState::Cancelled, "A claimed build job cannot become cancelled."},
        {JobState::Building, JobState::Queued, "A building build job cannot become queued."},
    };
    const Builder b = builder();
    for (const Case& c : cases) {
        // Each case starts from a fresh claim and overwrites only the state, so no case depends on
        // the one before it.
        BuildJob j = claim(queued(), b, t0);
        j.state = c.from;
        // Ten seconds is well inside the 90 s lease, so a refusal here can only come from the
        // move.
        const Instant at = t0 + 10s;
        auto r = report(j, b.id, asking(j, c.to), at);
        EXPECT_EQ(refusal_text(r), c.refusal) << stored(c.from) << " to " << stored(c.to);
        // std::get throws on a refusal. A move that is wrongly refused is first reported by the
        // check above, with both states named, and then ends the test here.
        if (std::string_view(c.refusal).empty()) {
            const BuildJob& moved = std::get<BuildJob>(r);
            EXPECT_EQ(moved.state, c.to);
            EXPECT_EQ(moved.state_changed_at, at);
            EXPECT_EQ(moved.builder_id, b.id);
            // Failing ends the lease but keeps the builder id, so the job still tells who failed
            // it. Every other move that is taken also renews the lease, here to 10 s + 90 s = 100
            // s after t0.
            if (c.to == JobState::Failed) {
                EXPECT_EQ(moved.failed_at, at);
                EXPECT_FALSE(moved.lease_ends_at);
            } else {
                EXPECT_EQ(moved.lease_ends_at, at + 90s);
            }
        }
    }
}

TEST(Queue, FailureReasonsAreCleanedAndBounded) {
    const Builder b = builder();
    const BuildJob c = claim(queued(), b, t0);
    struct Case {
        std::optional<std::string> reason;
        std::string stored;
    };
    // A missing reason and a blank one get the same stock text. 300 characters are cut to 200. In
    // the last case the two colour sequences go whole, not just their escape characters, and the
    // outer spaces go with them.
    const Case cases[] = {
        {std::nullopt, "the builder reported a failure"},
        {"   \t ", "the builder reported a failure"},
        {std::string(300, 'x'), std::string(200, 'x')},
        {"  notarisation refused \x1b[31m(401)\x1b[0m ", "notarisation refused (401)"},
    };
    for (const Case& k : cases) {
        auto r = report(c, b.id, asking(c, JobState::Failed, k.reason), t0 + 1s);
        ASSERT_TRUE(std::holds_alternative<BuildJob>(r));
        EXPECT_EQ(std::get<BuildJob>(r).failure_reason, k.stored);
    }
}

TEST(Queue, ThirdExpiryFailsTheJob) {
    const Builder b = builder("linux-box");
    BuildJob j = queued();
    for (int n = 1; n <= 3; ++n) {
        // Pass n claims at 10n - 2 minutes and expires at 10n. The 90 s lease has then been over
        // for 30 s.
        const Instant at = t0 + std::chrono::minutes(10 * n);
        j = claim(j, b, at - 2min);
        j = expire(j, at);
        EXPECT_EQ(j.attempts, n);
        EXPECT_FALSE(j.builder_id);
        EXPECT_FALSE(j.lease_ends_at);
        EXPECT_EQ(j.builder_name, "linux-box");
        EXPECT_EQ(j.state_changed_at, at);
        // The first two expiries put the job back with a new queued_at; the third ends it.
        // builder_id and the lease are cleared each time, while the name stays to show who had it
        // last.
        if (n < 3) {
            EXPECT_EQ(j.state, JobState::Queued);
            EXPECT_EQ(j.queued_at, at);
            EXPECT_FALSE(j.failure_reason);
        } else {
            EXPECT_EQ(j.state, JobState::Failed);
            EXPECT_EQ(j.failed_at, at);
            EXPECT_EQ(j.failure_reason, "builder stopped 3 times");
        }
    }
    // The claim of the earlier attempt stays visible.
    EXPECT_EQ(j.claimed_at, t0 + 28min);
}

TEST(Queue, PlatformsBuildTheirOneTarget) {
    EXPECT_EQ(buildable(Os::Linux, Arch::X86_64), std::vector<Target>{Target::LinuxX86_64});
    EXPECT_EQ(buildable(Os::Macos, Arch::Aarch64), std::vector<Target>{Target::DarwinUniversal});
    // A platform without a target gets an empty list, not an error.
    EXPECT_TRUE(buildable(Os::Macos, Arch::X86_64).empty());
    EXPECT_TRUE(buildable(Os::Linux, Arch::Aarch64).empty());
}

TEST(Queue, EndOfPublishingKeepsTheBuilder) {
    const Builder b = builder();
    BuildJob j = claim(queued(), b, t0);
    j.state = JobState::Uploading;
    j.lease_ends_at.reset();  // handed over to the publisher

    // Both endings start from the same j, so they are two separate outcomes and not a sequence.
    const BuildJob done = published(j, t0 + 1min);
    EXPECT_EQ(done.state, JobState::Published);
    EXPECT_EQ(done.published_at, t0 + 1min);
    EXPECT_EQ(done.builder_id, b.id);
    EXPECT_EQ(done.builder_name, b.name);

    // The publisher's reason is trimmed as a builder's is. Unlike expire, this failure keeps
    // builder_id.
    const BuildJob failed = publish_failed(j, "  the DMG's SHA-256 differs  ", t0 + 2min);
    EXPECT_EQ(failed.state, JobState::Failed);
    EXPECT_EQ(failed.failure_reason, "the DMG's SHA-256 differs");
    EXPECT_EQ(failed.builder_id, b.id);
    EXPECT_EQ(failed.failed_at, t0 + 2min);
}

}  // namespace
}  // namespace hub::fleet::builds::queue
