#include "fleet/events/process_log/repeats.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fleet/access/error.hpp"

namespace hub::fleet::events::process_log::repeats {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const Instant t0{std::chrono::seconds(1000)};

Kind kind(std::string fault) {
    return Kind{Level::Error, "pelko_hub::test", "access request failed", {{"fault", fault}}};
}

std::vector<std::string> shown(const std::vector<Due>& due) {
    std::vector<std::string> out;
    for (const auto& d : due) {
        out.push_back(d.kind.fields[0].second + (d.ended ? " ended " : " repeated ") +
                      std::to_string(d.count));
    }
    return out;
}

TEST(Repeats, WritesARunsFirstLineAtOnceThenACountASecondAndItsEnd) {
    Book book;
    EXPECT_TRUE(book.note(kind("database_unreachable"), t0));
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(book.note(kind("database_unreachable"), t0 + 100ms));
    }
    EXPECT_TRUE(book.note(kind("database"), t0 + 200ms)) << "another kind runs on its own";
    const struct {
        std::chrono::milliseconds at;
        int failures;  // of the first kind, just before `at`
        std::vector<std::string> due;
    } steps[] = {
        {900ms, 0, {}},  {1000ms, 0, {"database_unreachable repeated 5"}},
        {1200ms, 1, {}},  // a lone failure ends without a line of its own
        {1900ms, 0, {}}, {2000ms, 0, {"database_unreachable repeated 1"}},
        {2100ms, 0, {}}, {2200ms, 0, {"database_unreachable ended 7"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        for (int i = 0; i < s.failures; ++i) {
            EXPECT_FALSE(book.note(kind("database_unreachable"), t0 + s.at - 1ms));
        }
        EXPECT_EQ(shown(book.due(t0 + s.at)), s.due);
    }
    EXPECT_TRUE(book.empty());
    EXPECT_TRUE(book.note(kind("database_unreachable"), t0 + 4s)) << "a new run";
}

TEST(Repeats, AnOutageOfTheDatabaseWritesItsFirstLineAndThenTheCount) {
    Capture log("error");
    const auto down =
        access::error::Error::from_database(pg::Error{pg::ErrorKind::PoolTimeout, "", "", "", ""});
    for (int i = 0; i < 1000; ++i) {
        down.log();
    }
    EXPECT_EQ(log.lines().size(), 1u);
    // The run ends a second after its last failure; its line counts them all.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
        const auto lines = log.lines();
        if (lines.back().find("\"ended\":true") != std::string::npos) {
            last = lines.back();
            EXPECT_LE(lines.size(), 3u);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(last.empty()) << "no end line";
    auto fields = json::parse(last).as_object()["fields"].as_object();
    EXPECT_EQ(fields["message"], "access request failed");
    EXPECT_EQ(fields["fault"], "database_unreachable");
    EXPECT_EQ(fields["failed"], 1000);
}

}  // namespace
}  // namespace hub::fleet::events::process_log::repeats
