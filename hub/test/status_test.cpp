/*
 * Checks that rolling up two statuses gives the more severe one, and that each status comes back
 * unchanged from its stored word and from its GraphQL name.
 */
#include "status.hpp"

#include <gtest/gtest.h>

namespace hub::status {
namespace {

TEST(Status, RollUpTakesTheHighestSeverity) {
    // Read together, the rows fix the order Up, Maintenance, Unknown, Degraded, Down, lowest
    // first: each pair of neighbours has a row.
    struct Case {
        Status a, b, want;
    } cases[] = {
        {Status::Up, Status::Maintenance, Status::Maintenance},
        {Status::Unknown, Status::Maintenance, Status::Unknown},
        {Status::Degraded, Status::Unknown, Status::Degraded},
        {Status::Up, Status::Down, Status::Down},
        {Status::Down, Status::Degraded, Status::Down},
        {Status::Up, Status::Up, Status::Up},
    };
    for (const auto& c : cases) {
        // Both argument orders are tried, as the result must not depend on which status stands
        // alone and which is in the list.
        EXPECT_EQ(roll_up(c.a, {c.b}), c.want);
        EXPECT_EQ(roll_up(c.b, {c.a}), c.want);
    }
}

TEST(Status, StoredWordsAndGraphqlNamesAreExact) {
    for (Status s :
         {Status::Up, Status::Down, Status::Degraded, Status::Maintenance, Status::Unknown}) {
        EXPECT_EQ(from_stored(stored(s)), s);
        EXPECT_EQ(from_graphql_name(graphql_name(s)), s);
    }
    EXPECT_EQ(stored(Status::Maintenance), "maintenance");
    EXPECT_EQ(graphql_name(Status::Degraded), "DEGRADED");
    // Lookups are case sensitive: "up" is a stored word, "Up" is not.
    EXPECT_FALSE(from_stored("Up"));
    EXPECT_FALSE(from_graphql_name("down"));
}

}  // namespace
}  // namespace hub::status
