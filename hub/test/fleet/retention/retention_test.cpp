/*
 * Checks the limits on how many days records are kept, for one requested number and for the stored
 * rows. The bounds test hands single numbers to bounds::checked, while the period tests hand row
 * lists to Periods::from_rows and look at the periods or the error that comes back. Lists that
 * test an extra row start from seeded(), which has one usable row per subject, so a refusal can be
 * traced to the added row.
 */
#include "fleet/retention/retention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::fleet::retention {
namespace {

TEST(RetentionBounds, AcceptsEachSubjectsRangeAndNamesItWhenRefusing) {
    struct Case {
        Subject subject;
        // 64 bits wide so that a case can hold 65536 + 30: cut to 16 bits it would become 30,
        // which is inside the metrics range, so the limit has to be checked before the number is
        // narrowed.
        std::int64_t days;
        const char* refusal;  // null: accepted
    } cases[] = {
        {Subject::Heartbeats, 0, "Keep heartbeats for 1 to 400 days."},
        {Subject::Heartbeats, 1, nullptr},
        {Subject::Heartbeats, 400, nullptr},
        {Subject::Heartbeats, 401, "Keep heartbeats for 1 to 400 days."},
        {Subject::Metrics, -1, "Keep metrics for 1 to 400 days."},
        {Subject::Metrics, 70000, "Keep metrics for 1 to 400 days."},
        {Subject::Metrics, 65536 + 30, "Keep metrics for 1 to 400 days."},
        {Subject::Events, 29, "Keep events for 30 to 365 days."},
        {Subject::Events, 30, nullptr},
        {Subject::Events, 365, nullptr},
        {Subject::Events, 366, "Keep events for 30 to 365 days."},
        {Subject::Deliveries, 6, "Keep deliveries for 7 to 365 days."},
        {Subject::Deliveries, 7, nullptr},
    };
    for (const Case& c : cases) {
        auto checked = bounds::checked(c.subject, c.days);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(checked.has_value()) << c.days;
            EXPECT_EQ(*checked, c.days);
        } else {
            ASSERT_FALSE(checked.has_value()) << c.days;
            EXPECT_EQ(checked.error().field, "days");
            EXPECT_EQ(checked.error().message, c.refusal);
        }
    }
}

std::vector<store::Row> seeded() {
    return {{"deliveries", 30}, {"events", 90}, {"heartbeats", 30}, {"metrics", 30}};
}

TEST(RetentionPeriods, AreReadInSubjectOrderWhateverTheRowOrder) {
    auto rows = seeded();
    rows.push_back({"heartbeats", 7});
    auto periods = Periods::from_rows(rows);
    ASSERT_TRUE(periods.has_value());
    EXPECT_EQ(periods->days(Subject::Heartbeats), 7) << "a later row replaces an earlier one";
    EXPECT_EQ(periods->days(Subject::Metrics), 30);
    EXPECT_EQ(periods->days(Subject::Events), 90);
    EXPECT_EQ(periods->days(Subject::Deliveries), 30);
}

TEST(RetentionPeriods, AnyUnusableRowMakesThemUnreadable) {
    const auto with = [](std::vector<store::Row> extra) {
        auto rows = seeded();
        // Extra rows go last. For events that gives 90 followed by 29, and the valid 90 does not
        // save the list.
        rows.insert(rows.end(), extra.begin(), extra.end());
        return rows;
    };
    struct Case {
        const char* what;
        std::vector<store::Row> rows;
    } cases[] = {
        {"no rows", {}},
        {"no metrics row", {{"deliveries", 30}, {"events", 90}, {"heartbeats", 30}}},
        {"a recordings row", with({{"recordings", 30}})},
        {"a subject in other letters", with({{"Heartbeats", 30}})},
        {"events kept 29 days", with({{"events", 29}})},
    };
    for (const Case& c : cases) {
        auto periods = Periods::from_rows(c.rows);
        ASSERT_FALSE(periods.has_value()) << c.what;
        EXPECT_TRUE(std::holds_alternative<Error::Unreadable>(periods.error().kind)) << c.what;
        // The text names neither the row nor the subject; it is the same for a missing, an unknown
        // and an out-of-range one.
        EXPECT_EQ(display(periods.error()), "the stored retention periods cannot be read");
    }
}

}  // namespace
}  // namespace hub::fleet::retention
