/*
 * Runs small migration sets against throwaway PostgreSQL databases and checks what gets applied,
 * recorded or refused. Most database tests go through run_on, which opens its own connection, so a
 * second call sees nothing of the first but what the database holds. The tests then read the
 * record table and the created tables with plain SQL. The concurrency test opens its two
 * connections itself, because both runs must be under way in one event loop.
 */
#include "migrations/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "migrations/embedded.hpp"
#include "pg/session.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/database.hpp"

namespace hub::migrations {
namespace {

namespace asio = boost::asio;
using pelko::testing::Login;
using pelko::testing::TestDatabase;

using Outcome = std::expected<Applied, Error>;

// Blocks until the coroutine ends, so the references to url and set stay valid throughout. A
// failed connect comes back as a Database error, which gives callers a single error type to print.
Outcome run_on(const std::string& url, const std::vector<Embedded>& set) {
    return pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
        auto conn = co_await pg::connect(ex, url, std::chrono::seconds(30));
        if (!conn) {
            co_return std::unexpected(
                Error{.kind = Error::Kind::Database, .detail = pg::describe(conn.error())});
        }
        co_return co_await run(*conn, set);
    });
}

// The second entry holds two statements, so a script of several statements is covered too. Its
// inserted row lets a test count how often the script ran.
const std::vector<Embedded> two = {
    {1, "first", "create table public.first (id int)"},
    {2, "second", "create table public.second (id int); insert into public.second values (1)"},
};

TEST(Migrations, ChecksumIsSha384OfTheSql) {
    const auto sum = checksum("abc");
    // The digest is 48 bytes long, the same length that SecondRunAppliesNothing reads back from
    // the checksum column.
    const std::vector<std::uint8_t> expected = {
        0xcb, 0x00, 0x75, 0x3f, 0x45, 0xa3, 0x5e, 0x8b, 0xb5, 0xa0, 0x3d, 0x69,
        0x9a, 0xc6, 0x50, 0x07, 0x27, 0x2c, 0x32, 0xab, 0x0e, 0xde, 0xd1, 0x63,
        0x1a, 0x8b, 0x60, 0x5a, 0x43, 0xff, 0x5b, 0xed, 0x80, 0x86, 0x07, 0x2b,
        0xa1, 0xe7, 0xcc, 0x23, 0x58, 0xba, 0xec, 0xa1, 0x34, 0xc8, 0x25, 0xa7};
    EXPECT_EQ(std::vector<std::uint8_t>(sum.begin(), sum.end()), expected);
}

TEST(Migrations, EmbeddedSetStartsWithTheAccessSchema) {
    const auto& set = embedded();
    // This has to be fatal: front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(set.empty());
    EXPECT_EQ(set.front().version, 1);
    EXPECT_EQ(set.front().description, "access runtime role");
}

TEST(Migrations, SecondRunAppliesNothing) {
    TestDatabase db;
    auto first = run_on(db.owner_url(), two);
    ASSERT_TRUE(first.has_value()) << to_string(first.error());
    EXPECT_EQ(first->versions, (std::vector<std::int64_t>{1, 2}));
    auto second = run_on(db.owner_url(), two);
    ASSERT_TRUE(second.has_value()) << to_string(second.error());
    // Nothing to do is a success with an empty list, not an error.
    EXPECT_TRUE(second->versions.empty());
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from public.second"), "1");
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select string_agg(version || ':' || description || ':' || success || "
                            "':' || length(checksum), ',' order by version) "
                            "from public.pelko_migrations"),
              "1:first:true:48,2:second:true:48");
}

TEST(Migrations, AppliesOnlyTheNewVersions) {
    TestDatabase db;
    // Leaves version 1 recorded with the checksum it also has in the full set, so the next run
    // finds a matching prefix.
    ASSERT_TRUE(run_on(db.owner_url(), {two[0]}).has_value());
    auto more = run_on(db.owner_url(), two);
    ASSERT_TRUE(more.has_value()) << to_string(more.error());
    // The list names what this run applied, not what the database holds: {2} and not {1, 2}.
    EXPECT_EQ(more->versions, (std::vector<std::int64_t>{2}));
}

// A database whose record disagrees with the embedded set is refused before
// anything new is applied.
struct Refusal {
    const char* name;
    // SQL run as the owner between the two runs, to falsify the record the first one left.
    const char* tamper;
    Error::Kind kind;
    std::int64_t version;
};

TEST(Migrations, RefusesRecordsThatDisagreeWithTheEmbeddedSet) {
    // The first case changes the checksum of a known version, the second adds version 7 to a set
    // that ends at 2, and the third clears the success flag. Each needs its own error kind, and
    // the error must name the row at fault.
    const Refusal cases[] = {
        {"edited",
         "update public.pelko_migrations set checksum = sha384('other') where version = 1",
         Error::Kind::Changed, 1},
        {"unknown",
         "insert into public.pelko_migrations (version, description, success, checksum, "
         "execution_time) values (7, 'gone', true, sha384(''), 0)",
         Error::Kind::Missing, 7},
        {"half-applied", "update public.pelko_migrations set success = false where version = 1",
         Error::Kind::Dirty, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case keeps one falsified record from reaching the next.
        TestDatabase db;
        ASSERT_TRUE(run_on(db.owner_url(), {two[0]}).has_value());
        db.run_sql(Login::Owner, c.tamper);
        auto got = run_on(db.owner_url(), two);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind) << to_string(got.error());
        EXPECT_EQ(got.error().version, c.version);
        // Version 2 was still pending, so a missing table shows that the refusal came first.
        // to_regclass gives null, not an error, for an unknown name.
        EXPECT_EQ(db.query_text(Login::Owner, "select to_regclass('public.second') is null"), "t");
    }
}

TEST(Migrations, FailedMigrationKeepsEarlierOnesAndRecordsNothingOfItself) {
    TestDatabase db;
    // The create statement is valid and the select after it fails, so the table must be rolled
    // back with the rest of version 2.
    const std::vector<Embedded> broken = {
        two[0], {2, "broken", "create table public.x (id int); select nonsense"}};
    auto got = run_on(db.owner_url(), broken);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Error::Kind::Failed);
    EXPECT_EQ(got.error().version, 2);
    // Version 1 was applied in the same run and stays, so a failure undoes its own migration and
    // not the whole run.
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select string_agg(version::text, ',') from public.pelko_migrations"),
              "1");
    EXPECT_EQ(db.query_text(Login::Owner, "select to_regclass('public.x') is null"), "t");
    // The lock went with the failed run.
    EXPECT_TRUE(run_on(db.owner_url(), two).has_value());
}

TEST(Migrations, ConcurrentRunsApplyEachVersionOnce) {
    TestDatabase db;
    const std::string url = db.owner_url();
    auto counts = pelko::testing::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::size_t>> {
            using namespace asio::experimental::awaitable_operators;
            auto a = co_await pg::connect(ex, url, std::chrono::seconds(30));
            auto b = co_await pg::connect(ex, url, std::chrono::seconds(30));
            // An empty list can't equal the expected {0, 2}, so a failed connect fails the test.
            if (!a || !b) {
                co_return std::vector<std::size_t>{};
            }
            auto [one, other] = co_await (run(*a, two) && run(*b, two));
            EXPECT_TRUE(one.has_value()) << to_string(one.error());
            EXPECT_TRUE(other.has_value()) << to_string(other.error());
            // 99 stands for a failed run. Either run may win, hence the sort before comparing.
            std::vector<std::size_t> out{one ? one->versions.size() : 99,
                                         other ? other->versions.size() : 99};
            std::sort(out.begin(), out.end());
            co_return out;
        });
    EXPECT_EQ(counts, (std::vector<std::size_t>{0, 2}));
}

TEST(Migrations, EmbeddedSetAppliesToAFreshDatabase) {
    test_support::MigratedDatabase db;
    // Reading as the runtime login shows that the table exists and that this role may select from
    // it.
    EXPECT_EQ(db.query_text(Login::Runtime, "select count(*) from access.permitted_networks"), "0");
    EXPECT_EQ(test_support::migrate(db.owner_url()), "");
}

}  // namespace
}  // namespace hub::migrations
