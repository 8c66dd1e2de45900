/*
 * Runs the reads of checks, device statuses, uptimes, resolved addresses and maintenance windows
 * against a migrated database. A test first seeds rows through the inventory helpers, all below
 * the one site that SetUp adds, and then calls the reads in a coroutine that with_pool starts on
 * the runtime login's pool. The current time is passed in as a fixed instant, so windows and
 * buckets do not depend on the clock. Inside coroutines the tests use PELKO_CO_ASSERT, because
 * GoogleTest's own ASSERT macros contain a plain return, which a coroutine may not have.
 */
#include "fleet/checks/checks.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/checks/store.hpp"
#include "fleet/maintenance/store.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::status {

// A status reads as its name in a test's report.
void PrintTo(Status status, std::ostream* os) {
    *os << graphql_name(status);
}

}  // namespace hub::status

namespace hub::fleet::checks {

// GoogleTest finds this by argument-dependent lookup, so it stands in the namespace of Error and
// outside the unnamed one. The names are indexed by the enum's value and must keep the order of
// its enumerators.
void PrintTo(Error::Kind kind, std::ostream* os) {
    static constexpr std::string_view names[] = {
        "NotFound",       "Validation",          "Database",       "Credentials", "Unreadable",
        "SecretsUnbound", "SecretsForOtherHost", "PushTokenTaken", "Devices",     "Maintenance",
        "Random"};
    // A kind beyond the table prints as "?" instead of reading past its end.
    const auto i = static_cast<std::size_t>(kind);
    *os << (i < std::size(names) ? names[i] : std::string_view("?"));
}

namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using pelko::testing::run_async;
using status::Status;

// The parse result is dereferenced unchecked, so the text must be a valid date and time with its
// offset.
uptime::Instant at(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(*scalars::read_date_time(text));
}

// An instant as a report shows it, to the nanosecond.
std::string text(uptime::Instant t) {
    // Comparing instants as text makes a failed expectation show two readable times.
    return fmt::format("{:%FT%T}", t);
}

// GoogleTest builds a new fixture object for each test, so tests share neither migrated_ nor the
// site, and may reuse names such as "nas".
class CheckReads : public ::testing::Test {
  protected:
    void SetUp() override { site_ = inv::add_site(db(), "lab", "10.1.0.0/16"); }

    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }

    // The body is a lambda whose captures live in the closure, not in the coroutine. Keeping it as
    // a parameter here holds it alive until run_async is done. The pool is closed after the body
    // has returned.
    template <class Body>
    void with_pool(Body body) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    test_support::MigratedDatabase migrated_;
    ids::SiteId site_;
};

// The counts given to add_bucket are up, down and degraded, in that order. Degraded beats count as
// up in the ratio.
TEST_F(CheckReads, UptimeSumsTheWindowsBucketsOfChecksOtherThanGroups) {
    const DeviceId device = inv::add_device(db(), site_, "nas");
    const DeviceId quiet = inv::add_device(db(), site_, "quiet");
    const CheckId ping = inv::add_check(db(), device, "ping");
    // Pausing a check does not take its history out of the sum: its 30 up and 5 degraded are part
    // of the expected 0.95.
    inv::CheckSeed paused;
    paused.paused = true;
    const CheckId old = inv::add_check(db(), device, "old", paused);
    // If the group's 100 down beats were counted, the day would fall from 95 of 100 to 95 of 200.
    inv::CheckSeed group;
    group.type = "group";
    const CheckId g = inv::add_check(db(), device, "group", group);
    // now is 10:00:30; the day window starts at 10:00:30 the day before.
    inv::add_bucket(db(), "minute", ping, "2026-06-02 10:00:00+00", 60, 5, 0);
    inv::add_bucket(db(), "minute", old, "2026-06-02 09:00:00+00", 30, 0, 5);
    inv::add_bucket(db(), "minute", g, "2026-06-02 09:00:00+00", 0, 100, 0);
    // A bucket that began before the window's start is left out whole, even though part of it lies
    // inside. Its 50 down would otherwise give 95 of 150.
    inv::add_bucket(db(), "minute", ping, "2026-06-01 10:00:00+00", 0, 50, 0);  // holds the start
    inv::add_bucket(db(), "minute", ping, "2026-06-01 10:01:00+00", 0, 0, 0);
    inv::CheckSeed other;
    const CheckId silent = inv::add_check(db(), quiet, "silent", other);
    // Written as plain SQL because the add_bucket calls here set only up, down and degraded, and
    // this row needs the other two counts.
    db().run_sql(Login::Owner,
                 "insert into checks.uptime_minute (check_id, bucket, "
                 "maintenance_count, unknown_count) values ('" +
                     silent.to_string() + "', '2026-06-02 09:00:00+00', 4, 4)");
    // The week window starts at 10:00:30 seven days before, in hourly buckets.
    inv::add_bucket(db(), "hour", ping, "2026-06-02 09:00:00+00", 80, 0, 0);
    // The bucket of 26 May at 10:00 holds the week's start and is skipped with its 1000 down. The
    // two of 27 May count, so the ratio is 80 / (80 + 10 + 10) = 0.8. The day result above stays
    // free of these rows, since it reads the minute buckets.
    inv::add_bucket(db(), "hour", ping, "2026-05-27 09:00:00+00", 0, 10, 0);
    inv::add_bucket(db(), "hour", ping, "2026-05-27 10:00:00+00", 0, 10, 0);
    inv::add_bucket(db(), "hour", ping, "2026-05-26 10:00:00+00", 0, 1000, 0);  // holds the start
    const auto now = at("2026-06-02T10:00:30+00:00");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        std::vector<DeviceId> both{device, quiet};
        auto day = co_await uptimes(pool, both, uptime::UptimeWindow::Day, now);
        PELKO_CO_ASSERT(day.has_value());
        EXPECT_DOUBLE_EQ(day->at(device), 0.95) << "90 up, 5 degraded, 5 down";
        // With nothing to divide by, the device is absent from the map instead of showing 0 or 1.
        EXPECT_FALSE(day->contains(quiet)) << "maintenance and unknown beats count neither way";
        auto week = co_await uptimes(pool, both, uptime::UptimeWindow::Week, now);
        PELKO_CO_ASSERT(week.has_value());
        EXPECT_DOUBLE_EQ(week->at(device), 0.8) << "80 up, 20 down in the week's hours";
        // Neither the minute nor the hour rows feed the year, so the read succeeds with an empty
        // map.
        auto year = co_await uptimes(pool, both, uptime::UptimeWindow::Year, now);
        EXPECT_TRUE(year.has_value() && year->empty()) << "another table";
    });
}

TEST_F(CheckReads, BucketsAndRatiosFollowTheirRules) {
    const auto t = at("2026-06-02T12:34:56.789+00:00");
    EXPECT_EQ(text(uptime::bucket(uptime::Resolution::Minute, t)),
              text(at("2026-06-02T12:34:00+00:00")));
    EXPECT_EQ(text(uptime::bucket(uptime::Resolution::Hour, t)),
              text(at("2026-06-02T12:00:00+00:00")));
    EXPECT_EQ(text(uptime::bucket(uptime::Resolution::Day, t)),
              text(at("2026-06-02T00:00:00+00:00")));
    // Before 1970 the count since the epoch is negative. Rounding must go down to 23:00; cutting
    // towards zero would give midnight, which is later than the instant itself.
    EXPECT_EQ(text(uptime::bucket(uptime::Resolution::Hour, at("1969-12-31T23:30:00+00:00"))),
              text(at("1969-12-31T23:00:00+00:00")));
    EXPECT_EQ(text(uptime::start(uptime::UptimeWindow::Day, at("2026-03-01T00:00:00+00:00"))),
              text(at("2026-02-28T00:00:00+00:00")));
    EXPECT_EQ(text(uptime::start(uptime::UptimeWindow::Week, at("2026-03-08T00:00:00+00:00"))),
              text(at("2026-03-01T00:00:00+00:00")));
    // A month is 30 days, not a calendar month: 28 days back from 1 March 2026 is 1 February, and
    // two more give 30 January.
    EXPECT_EQ(text(uptime::start(uptime::UptimeWindow::Month, at("2026-03-01T00:00:00+00:00"))),
              text(at("2026-01-30T00:00:00+00:00")));
    // A year is 365 days. The span crosses 29 February 2028, so it starts on 2 March 2027 and not
    // on 1 March.
    EXPECT_EQ(text(uptime::start(uptime::UptimeWindow::Year, at("2028-03-01T00:00:00+00:00"))),
              text(at("2027-03-02T00:00:00+00:00")));
    // The counts are up, down and degraded: 90 of 100 is 0.9, degraded beats alone give 1.0, and
    // no beats at all give no ratio.
    EXPECT_DOUBLE_EQ(*uptime::ratio({90, 10, 0}), 0.9);
    EXPECT_DOUBLE_EQ(*uptime::ratio({0, 0, 5}), 1.0);
    EXPECT_DOUBLE_EQ(*uptime::ratio({0, 3, 0}), 0.0);
    EXPECT_FALSE(uptime::ratio({0, 0, 0}));
}

// All three devices have a check that is down, so any other status must come from the device's
// flag or from a window.
TEST_F(CheckReads, StatusesApplyTheFlagAndTheWindowsInForce) {
    inv::DeviceSeed flagged;
    flagged.maintenance = true;
    const DeviceId a = inv::add_device(db(), site_, "a", flagged);
    inv::DeviceSeed tagged;
    tagged.tags = {"lab"};
    const DeviceId b = inv::add_device(db(), site_, "b", tagged);
    const DeviceId c = inv::add_device(db(), site_, "c");
    inv::CheckSeed down;
    down.status = "down";
    inv::add_check(db(), a, "x", down);
    inv::add_check(db(), b, "x", down);
    inv::add_check(db(), c, "x", down);
    // This window reaches b through its tag alone; a has no tag and is covered by its own flag.
    // The second window names c directly but is switched off.
    inv::add_window(db(), "lab work", "UTC", R"({"kind":"manual"})", true, {{"tag", "lab"}});
    inv::add_window(db(), "off", "UTC", R"({"kind":"manual"})", false, {{"device", c.to_string()}});
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        // The last id has no row behind it. It still gets an entry, Unknown, so the result holds
        // one status for each id asked for.
        std::vector<DeviceId> ids{a, b, c, DeviceId::make()};
        auto shown = co_await statuses(pool, at("2026-06-02T10:00:00+00:00"), ids);
        PELKO_CO_ASSERT(shown.has_value());
        EXPECT_EQ(shown->size(), 4U);
        EXPECT_EQ(shown->at(a), Status::Maintenance);
        EXPECT_EQ(shown->at(b), Status::Maintenance);
        EXPECT_EQ(shown->at(c), Status::Down) << "a switched-off manual window covers nothing";
        EXPECT_EQ(shown->at(ids[3]), Status::Unknown);
    });
}

TEST_F(CheckReads, StatusesFailWithTheReadThatFailed) {
    const DeviceId a = inv::add_device(db(), site_, "a");
    // The check constraint has to go first, or the database would refuse the target type 'site'
    // that the reading code must fail on.
    db().run_sql(Login::Owner,
                 "alter table maintenance.window_targets drop constraint "
                 "window_targets_target_type_check; "
                 "insert into maintenance.windows (id, name, kind, timezone, rule) values "
                 "(gen_random_uuid(), 'w', 'manual', 'UTC', '{\"kind\":\"manual\"}'); "
                 "insert into maintenance.window_targets select id, 'site', 'x' from "
                 "maintenance.windows");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        std::vector<DeviceId> ids{a};
        auto shown = co_await statuses(pool, at("2026-06-02T10:00:00+00:00"), ids);
        PELKO_CO_ASSERT(!shown.has_value());
        // statuses() reports which read failed in general words; the direct read of the windows
        // below shows the cause, with the type it did not know.
        EXPECT_EQ(describe(shown.error()), "the maintenance windows cannot be read");
        auto windows = co_await maintenance::store::all(pool);
        PELKO_CO_ASSERT(!windows.has_value());
        EXPECT_NE(windows.error().database.message.find("unknown target type 'site'"),
                  std::string::npos);
    });
}

TEST_F(CheckReads, ResolvedAddressesComeFromTheLatestNetworkCheck) {
    const DeviceId device = inv::add_device(db(), site_, "nas");
    const DeviceId web = inv::add_device(db(), site_, "web");
    // Without a last beat the check has an address but no time to rank it by.
    auto seed = [](std::string type, std::string ip, std::optional<std::string> beat) {
        inv::CheckSeed s;
        s.type = std::move(type);
        s.resolved_ip = std::move(ip);
        s.last_beat_at = std::move(beat);
        return s;
    };
    // The tcp check wins with the latest beat among the network types. The tls check never had a
    // beat, and the http check is later still but does not count.
    inv::add_check(db(), device, "early", seed("icmp", "192.0.2.1", "2026-06-01 10:00:00+00"));
    inv::add_check(db(), device, "late", seed("tcp", "192.0.2.2", "2026-06-01 11:00:00+00"));
    inv::add_check(db(), device, "never", seed("tls", "192.0.2.3", std::nullopt));
    inv::add_check(db(), device, "web", seed("http", "192.0.2.4", "2026-06-01 12:00:00+00"));
    // A dns check does not count either, so this device, which has no other, is missing from the
    // result.
    inv::add_check(db(), web, "dns", seed("dns", "192.0.2.5", "2026-06-01 12:00:00+00"));
    // Equal last beats: the smaller id, which the earlier-made check has.
    const DeviceId tie = inv::add_device(db(), site_, "tie");
    inv::add_check(db(), tie, "zz", seed("icmp", "192.0.2.6", "2026-06-01 10:00:00+00"));
    inv::add_check(db(), tie, "aa", seed("icmp", "192.0.2.7", "2026-06-01 10:00:00+00"));
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        std::vector<DeviceId> ids{device, web, tie};
        auto ips = co_await resolved_ips(pool, ids);
        PELKO_CO_ASSERT(ips.has_value());
        EXPECT_EQ(ips->at(device).to_string(), "192.0.2.2");
        EXPECT_FALSE(ips->contains(web));
        EXPECT_EQ(ips->at(tie).to_string(), "192.0.2.6");
    });
}

TEST_F(CheckReads, WindowTargetsAndNamesReadInByteOrder) {
    // These two ids belong to no stored device or check; a window's targets are kept and read back
    // all the same.
    const std::string device = DeviceId::make().to_string();
    const std::string check = CheckId::make().to_string();
    // In bytes "B" (0x42) comes before "a" (0x61) and "b" (0x62), while a language's collation
    // would usually put "a" first. The insert order matches neither.
    for (std::string name : {"b", "B", "a"}) {
        inv::add_window(db(), name, "UTC", R"({"kind":"manual"})", false,
                        {{"tag", "b"}, {"device", device}, {"tag", "a"}, {"check", check}});
    }
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto windows = co_await maintenance::store::all(pool);
        PELKO_CO_ASSERT(windows.has_value() && windows->size() == 3U);
        EXPECT_EQ((*windows)[0].name, "B");
        EXPECT_EQ((*windows)[1].name, "a");
        std::vector<std::string> values;
        for (const auto& t : (*windows)[0].targets) {
            values.push_back(t.value());
        }
        // Targets are ordered by type first, check, device, tag, and then by value, so the two
        // tags come last as "a", "b".
        EXPECT_EQ(values, (std::vector<std::string>{check, device, "a", "b"}));
    });
}

TEST_F(CheckReads, GetReadsTheCheckOrNamesTheMissingOne) {
    const DeviceId device = inv::add_device(db(), site_, "nas");
    const CheckId ping = inv::add_check(db(), device, "ping");
    // A well-formed id that is never inserted, so the read fails for the missing row and not for
    // the id's form.
    const CheckId gone = CheckId::make();
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto found = co_await get(pool, ping);
        PELKO_CO_ASSERT(found.has_value());
        EXPECT_EQ(found->name, "ping");
        EXPECT_EQ(found->device_id, device);
        auto missing = co_await get(pool, gone);
        PELKO_CO_ASSERT(!missing.has_value());
        EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);
        EXPECT_EQ(describe(missing.error()), "check " + gone.to_string() + " not found");
    });
}

}  // namespace
}  // namespace hub::fleet::checks
