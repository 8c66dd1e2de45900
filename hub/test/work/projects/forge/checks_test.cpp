// Which kept check-run and status replies count as settled, and so are
// reused for ten minutes rather than thirty seconds.

#include "work/projects/forge/checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::work::projects::forge::checks {
namespace {

// A completed run counts even with a null conclusion, while the status word must match exactly:
// "Completed" does not settle a list. An empty list or a missing total_count leaves the reply
// unsettled even when no run is open, since more runs may still appear.
TEST(CommitChecks, SettleOnlyReadableListsWithNothingLeftToRun) {
    struct Case {
        const char* body;
        bool settled;
    } runs[] = {
        {R"({"total_count":2,"check_runs":[{"name":"a","status":"completed","conclusion":"success"},{"name":"b","status":"completed","conclusion":null}]})",
         true},
        {R"({"total_count":2,"check_runs":[{"name":"a","status":"completed"},{"name":"b","status":"in_progress"}]})",
         false},
        {R"({"total_count":1,"check_runs":[{"name":"a","status":"Completed"}]})", false},
        {R"({"total_count":1,"check_runs":[{"name":"a"}]})", false},
        {R"({"total_count":0,"check_runs":[]})", false},
        {R"({"check_runs":[{"name":"a","status":"completed"}]})", false},
        {"not json", false},
    };
    // The body is printed on a failure because the cases carry no names of their own.
    for (const auto& c : runs) {
        EXPECT_EQ(runs_settled(c.body), c.settled) << c.body;
    }
    // Here an unfamiliar state such as "other" settles the list, but a missing state does not, and
    // one pending entry is enough to hold back the rest. "[]" is valid JSON yet no object.
    Case statuses[] = {
        {R"({"total_count":2,"statuses":[{"context":"ci","state":"success"},{"context":"x","state":"failure"}]})",
         true},
        {R"({"total_count":1,"statuses":[{"context":"ci","state":"other"}]})", true},
        {R"({"total_count":2,"statuses":[{"context":"ci","state":"success"},{"context":"x","state":"pending"}]})",
         false},
        {R"({"total_count":0,"statuses":[]})", false},
        {R"({"total_count":1,"statuses":[{"context":"ci"}]})", false},
        {"[]", false},
    };
    for (const auto& c : statuses) {
        EXPECT_EQ(statuses_settled(c.body), c.settled) << c.body;
    }
}

}  // namespace
}  // namespace hub::work::projects::forge::checks
