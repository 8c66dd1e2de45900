// The live stream of job changes: an update keeps only its newest 64 KiB of
// log text, a subscriber sees only what comes after it, and one that reads
// nothing loses the oldest without an error.

#include "fleet/builds/updates.hpp"

#include <gtest/gtest.h>

namespace hub::fleet::builds::updates {
namespace {

JobUpdate with_lines(std::size_t count, std::size_t bytes) {
    JobUpdate u;
    u.job.id = BuildJobId::make();
    for (std::size_t i = 1; i <= count; ++i) {
        u.log_lines.push_back(LogLine{static_cast<std::int64_t>(i), std::string(bytes, 'x')});
    }
    return u;
}

// The next update held for the receiver; fails the test on anything else.
JobUpdate next(Receiver& rx) {
    auto got = rx.try_recv();
    EXPECT_TRUE(got);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : JobUpdate{};
}

TEST(Updates, KeepTheNewestLinesThatFit) {
    const JobUpdate many = trimmed(with_lines(18, 4000));
    ASSERT_EQ(many.log_lines.size(), 16u);
    EXPECT_EQ(many.log_lines.front().sequence, 3);
    EXPECT_EQ(many.log_lines.back().sequence, 18);

    EXPECT_EQ(trimmed(with_lines(16, 4096)).log_lines.size(), 16u);
    EXPECT_EQ(trimmed(with_lines(1, 65537)).log_lines.size(), 0u);
    EXPECT_EQ(trimmed(with_lines(0, 0)).log_lines.size(), 0u);
}

TEST(Updates, ReachOnlyLaterSubscribers) {
    const Updates updates = Updates::make();
    updates.publish(with_lines(1, 10));  // nobody listens: dropped
    Receiver rx = updates.subscribe();
    EXPECT_FALSE(rx.try_recv());

    const JobUpdate sent = with_lines(18, 4000);
    updates.publish(sent);
    const JobUpdate got = next(rx);
    EXPECT_EQ(got.job.id, sent.job.id);
    EXPECT_EQ(got.log_lines.size(), 16u);

    EXPECT_FALSE(rx.try_recv());
}

TEST(Updates, ASilentSubscriberLosesTheOldest) {
    const Updates updates = Updates::make();
    Receiver rx = updates.subscribe();
    std::vector<BuildJobId> ids;
    for (int i = 0; i < 300; ++i) {
        JobUpdate u;
        u.job.id = BuildJobId::make();
        ids.push_back(u.job.id);
        updates.publish(std::move(u));
    }
    auto lag = rx.try_recv();
    ASSERT_TRUE(lag);
    ASSERT_FALSE(*lag);
    ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(lag->error()));
    for (std::size_t i = 44; i < ids.size(); ++i) {
        EXPECT_EQ(next(rx).job.id, ids[i]);
    }
    EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace hub::fleet::builds::updates
