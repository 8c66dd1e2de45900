// The beat task's counting and the renewal window.

#include "devicelink/beat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelko::link::devicelink {
namespace {

// Each case plays its beats into one counter and writes down what every beat asks for. In "ffgfff"
// the good beat clears two failures and, being the first good one, reads a notice, so the follow
// comes only on the last beat.
TEST(BeatCount, FollowsOnTheThirdFailedBeatInARowAndReadsNoticesOnGoodBeats) {
    struct Case {
        const char* name;
        int notice_every;
        std::string beats;          // g: a good beat, f: a failed one
        std::string follows_reads;  // per beat: F follow, R read a notice, . neither
    };
    const Case cases[] = {
        {"two failures do not follow, the third does", 20, "fff", "..F"},
        {"every failure after the third follows", 20, "fffff", "..FFF"},
        {"a good beat starts the count again", 20, "ffgfff", "..R..F"},
        {"the first good beat reads a notice", 20, "ggg", "R.."},
        {"reads on good beats 1, 21 and 41", 20, std::string(41, 'g'),
         "R" + std::string(19, '.') + "R" + std::string(19, '.') + "R"},
        {"failed beats do not count towards the notices", 2, "gfggg", "R..R."},
        {"a notice every beat", 1, "gfg", "R.R"},
    };
    for (const Case& c : cases) {
        // A new counter for each case, so no run of failures carries over into the next.
        BeatCount count{c.notice_every};
        std::string got;
        for (char b : c.beats) {
            if (b == 'f') {
                got += count.failed() ? 'F' : '.';
            } else {
                got += count.good() ? 'R' : '.';
            }
        }
        EXPECT_EQ(got, c.follows_reads) << c.name;
    }
}

TEST(RenewalDue, OnlyInTheLastThirtyDays) {
    // A fixed date, so that the result does not depend on the day the test runs.
    const Time expires = Time{} + std::chrono::hours(24 * 1000);
    struct Case {
        const char* name;
        Time expires;
        Time now;
        bool due;
    };
    // The edge belongs to the window: exactly renewal_window before the expiry is due, one second
    // earlier is not. A default expiry means there is none, so it is not due although now lies far
    // beyond it.
    const Case cases[] = {
        {"more than 30 days before", expires, expires - renewal_window - std::chrono::seconds(1),
         false},
        {"exactly 30 days before", expires, expires - renewal_window, true},
        {"the last day", expires, expires - std::chrono::hours(1), true},
        {"after the expiry", expires, expires + std::chrono::hours(1), true},
        {"no expiry", Time{}, expires, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renewal_due(c.expires, c.now), c.due) << c.name;
    }
}

}  // namespace
}  // namespace pelko::link::devicelink
