#include "calendar.hpp"

#include <gtest/gtest.h>

namespace hub::calendar {
namespace {

using namespace std::chrono;

TEST(Calendar, MonthsBackClampToTheShorterMonth) {
    struct Case {
        sys_days from;
        int months;
        sys_days to;
    } cases[] = {
        {2028y / February / 29, 12, 2027y / February / 28},
        {2026y / March / 31, 1, 2026y / February / 28},
        {2026y / January / 15, 24, 2024y / January / 15},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(months_before(c.from, months(c.months)), c.to);
    }
    const auto noon = sys_days{2028y / February / 29} + hours(12);
    EXPECT_EQ(months_before(noon, months(12)), sys_days{2027y / February / 28} + hours(12))
        << "the time of day stays";
}

TEST(Calendar, DropCutOffsStepABatchAtATimeAndEndAtTheFirstKeptDay) {
    const sys_days kept = 2026y / March / 1;
    struct Case {
        const char* what;
        std::optional<sys_days> oldest;
        sys_days bound;
        std::vector<sys_days> cutoffs;
    } cases[] = {
        {"no partition", std::nullopt, kept, {kept}},
        {"all inside one batch", kept - days(29), kept, {kept}},
        {"already kept", kept + days(3), kept, {kept}},
        {"three batches", kept - days(70), kept, {kept - days(40), kept - days(10), kept}},
        {"a hub clock ahead: no batch past the database's day",
         kept - days(70),
         kept - days(45),
         {kept}},
        {"a hub clock a few days ahead",
         kept - days(70),
         kept - days(5),
         {kept - days(40), kept - days(10), kept}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drop_cutoffs(c.oldest, c.bound, kept), c.cutoffs) << c.what;
    }
}

}  // namespace
}  // namespace hub::calendar
