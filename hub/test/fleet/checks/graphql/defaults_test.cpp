/*
 * Checks that parse() turns the four check defaults into either a range-checked value or a list of
 * field errors, and that change() turns such a value into the audit record's JSON.
 */
#include "fleet/checks/graphql/defaults.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace hub::fleet::checks::graphql::defaults {
namespace {

TEST(DefaultsInputTest, AcceptsTheBoundsAndReportsEveryValueOutsideThem) {
    // Both ends of each range are valid: the first set holds the four minimums, the second the
    // four maximums.
    for (const DefaultsInput edge :
         {DefaultsInput{10, 0, 5, 1}, DefaultsInput{86400, 10, 3600, 600000}}) {
        auto d = edge.parse();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->intervalSeconds, static_cast<std::uint32_t>(edge.intervalSeconds));
        EXPECT_EQ(d->retries, edge.retries);
    }
    // 9, 11, 4 and 0 are each one step outside, and the errors come in field order, so parsing
    // must go on past the first bad field.
    auto all = DefaultsInput{9, 11, 4, 0}.parse();
    ASSERT_FALSE(all);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"intervalSeconds", "The interval is 10 to 86400 seconds."},
        {"retries", "Retries are 0 to 10."},
        {"retryIntervalSeconds", "The retry interval is 5 to 3600 seconds."},
        {"degradedThresholdMs", "The Degraded limit is 1 to 600000 milliseconds."},
    };
    ASSERT_EQ(all.error().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(all.error()[i].field, expected[i].first);
        EXPECT_EQ(all.error()[i].message, expected[i].second);
    }
    auto negative = DefaultsInput{60, -1, 20, 1000}.parse();
    ASSERT_FALSE(negative);
    ASSERT_EQ(negative.error().size(), 1u);
    EXPECT_EQ(negative.error()[0].field, "retries");
}

TEST(DefaultsInputTest, TheAuditRecordHoldsTheFourNumbers) {
    EXPECT_EQ(
        json::write(change(*DefaultsInput{60, 3, 20, 1000}.parse())),
        R"({"intervalSeconds":60,"retries":3,"retryIntervalSeconds":20,"degradedThresholdMs":1000})");
}

}  // namespace
}  // namespace hub::fleet::checks::graphql::defaults
