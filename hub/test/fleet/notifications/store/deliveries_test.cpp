// The delivery log's day partitions as the serving login meets them: made
// only inside their window through the function, dropped only past the
// shortest retention, and an entry written into its day's partition.

#include "fleet/notifications/store/deliveries.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleet/notifications/store/settings.hpp"
#include "pg/pool.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::notifications::store::deliveries {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using test_support::Login;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so db_ is constructed anew and a test can
// compare the whole partition list or log with an exact string.
class DeliveryLog : public ::testing::Test {
  protected:
    // The probe function is made by the owner but, not being security definer, runs its statement
    // with the caller's rights. Its exception block turns an error into a returned row, so the
    // query itself succeeds and the failed statement's effects are rolled back.
    void SetUp() override {
        // The SQLSTATE and message a statement ends with, or "ok".
        db_.run_sql(Login::Owner,
                    "create schema probe; grant usage on schema probe to pelko_runtime; create "
                    "function probe.state(sql text) returns text language plpgsql as $$ begin "
                    "execute sql; return 'ok'; exception when others then return sqlstate || ' ' "
                    "|| sqlerrm; end $$; grant execute on function probe.state(text) to "
                    "pelko_runtime");
    }

    // The statement travels as a quoted literal and is executed inside probe.state, under the
    // runtime login, so privilege errors are those the serving login would get.
    std::string state(const std::string& sql) {
        return db_.query_text(Login::Runtime, "select probe.state(" + inv::quoted(sql) + ")");
    }

    // The inner coroutine holds `url` and `body` by reference, so run_async must not return before
    // it has finished.
    void run(std::function<asio::awaitable<void>(pg::Pool)> body) {
        const std::string url = db_.runtime_url();
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, url);
            if (!pool) {
                // Throws because a gtest expectation would let the coroutine go on to dereference
                // a pool that does not exist.
                throw std::runtime_error(pg::describe(pool.error()));
            }
            co_await body(*pool);
        });
    }

    // The delivery partitions, by name.
    std::string partitions() {
        // string_agg over no rows gives null, which coalesce turns into an empty string. Names end
        // in YYYYMMDD, so sorting by name is sorting by day.
        return db_.query_text(
            Login::Owner,
            "select coalesce(string_agg(c.relname, ',' order by c.relname), '') from pg_inherits i "
            "join pg_class c on c.oid = i.inhrelid where i.inhparent = "
            "'notifications.deliveries'::regclass");
    }

    // Every entry: its partition, channel, name, kind and outcome.
    std::string entries() {
        // Nullable columns become '-' because one null would make the whole concatenation null and
        // string_agg would skip that entry. Sorting by `at` makes the result independent of
        // insertion order.
        return db_.query_text(
            Login::Owner,
            "select coalesce(string_agg(tableoid::regclass::text || ' ' || "
            "coalesce(channel_id::text, "
            "'-') || ' ' || channel_name || ' ' || kind || ' ' || ok || ' ' || coalesce(reason, "
            "'-') || ' ' || coalesce(code::text, '-'), ';' order by at), '') from "
            "notifications.deliveries");
    }

    // The name of the partition `days` from the database's UTC today.
    std::string day(int days) {
        // A negative offset is simply added to the date: on 2026-06-02, day(-2) gives
        // deliveries_20260531.
        return db_.query_text(
            Login::Owner, "select 'deliveries_' || to_char((now() at time zone 'UTC')::date + " +
                              std::to_string(days) + ", 'YYYYMMDD')");
    }

    test_support::MigratedDatabase db_;
};

TEST_F(DeliveryLog, PartitionsAreMadeOnlyInsideTheirWindow) {
    struct Case {
        const char* sql;
        // The expected beginning of the result, not necessarily all of it.
        const char* state;
    };
    // Today's call stands twice to show that repeating it is no error. 30 days back and 6 ahead
    // are accepted, 32 back and 8 ahead refused with 22023, invalid parameter value. Creating a
    // partition directly ends in 42501, insufficient privilege, so the function is the login's way
    // in.
    const Case cases[] = {
        {"select notifications.ensure_day_partition(now())", "ok"},
        {"select notifications.ensure_day_partition(now())", "ok"},
        {"select notifications.ensure_day_partition(now() - interval '30 days')", "ok"},
        {"select notifications.ensure_day_partition(now() + interval '6 days')", "ok"},
        {"select notifications.ensure_day_partition(null)",
         "22023 notifications.ensure_day_partition: <NULL> is outside the partition window"},
        {"select notifications.ensure_day_partition(now() - interval '32 days')", "22023"},
        {"select notifications.ensure_day_partition(now() + interval '8 days')", "22023"},
        {"create table notifications.deliveries_29990101 partition of notifications.deliveries "
         "for values from ('2999-01-01') to ('2999-01-02')",
         "42501"},
    };
    for (const Case& c : cases) {
        // Only as many characters as the expected text has are compared: "22023" checks the code
        // alone, while the null case checks its message too.
        const std::string got = state(c.sql);
        EXPECT_EQ(got.substr(0, std::string_view(c.state).size()), c.state) << c.sql;
    }
    // The refusal names the instant it was given.
    const std::string far =
        state("select notifications.ensure_day_partition('2001-02-03 12:00:00+00'::timestamptz)");
    // The message is checked in pieces because the printed time can vary with the session's time
    // zone. Noon UTC keeps the date 2001-02-03 in zones less than twelve hours away.
    EXPECT_EQ(far.substr(0, 6), "22023 ");
    EXPECT_NE(far.find("notifications.ensure_day_partition: 2001-02-03 "), std::string::npos)
        << far;
    EXPECT_NE(far.find(" is outside the partition window"), std::string::npos) << far;
    // Four accepted calls leave three partitions: the repeat added none, and neither did the
    // refused statements.
    EXPECT_EQ(partitions(), day(-30) + "," + day(0) + "," + day(6));
}

TEST_F(DeliveryLog, DaysAreDroppedOnlyPastTheShortestRetention) {
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto now = co_await database_now(pool);
        // ASSERT macros contain a plain return, which a coroutine may not have, so a failed
        // expectation is followed by an explicit co_return.
        EXPECT_TRUE(now.has_value());
        if (!now) {
            co_return;
        }
        // The partitions of today and the nine days before it.
        auto made = co_await create_days_ahead(pool, *now - std::chrono::days(9), 9);
        // Nine days ahead of a start nine days ago counts both ends: day -9 to day 0, ten
        // partitions.
        EXPECT_TRUE(made.has_value());
        EXPECT_EQ(partitions(), day(-9) + "," + day(-8) + "," + day(-7) + "," + day(-6) + "," +
                                    day(-5) + "," + day(-4) + "," + day(-3) + "," + day(-2) + "," +
                                    day(-1) + "," + day(0));

        // Rounds down to midnight UTC, matching the UTC days in the partition names.
        const pg::Date today = std::chrono::floor<std::chrono::days>(*now);
        // A cutoff of today minus 6 would take day -7 as well, which is still inside the shortest
        // retention. The call is refused as a whole: days -9 and -8 are still there for the later
        // drop.
        auto early = co_await drop_days_before(pool, today - std::chrono::days(6), *now);
        EXPECT_FALSE(early.has_value());
        if (!early) {
            // An error without a database part falls back to an empty pg::Error, so the comparison
            // fails instead of reading an empty optional.
            EXPECT_EQ(early.error().database.value_or(pg::Error{}).sqlstate, "42501");
        }
        // A caller's clock ahead of the database's moves nothing.
        auto ahead = co_await drop_days_before(pool, today - std::chrono::days(6),
                                               *now + std::chrono::days(1));
        // Measured from the caller's clock, one day ahead, this cutoff would be exactly seven days
        // back, the distance accepted below. It is still refused.
        EXPECT_FALSE(ahead.has_value());

        // The cutoff day itself is kept: with today minus 7, days -9 and -8 go and day -7 stays.
        // The dropped names come back oldest first, without their schema.
        auto dropped = co_await drop_days_before(pool, today - std::chrono::days(7), *now);
        EXPECT_EQ(dropped.value_or(std::vector<std::string>{}),
                  (std::vector<std::string>{day(-9), day(-8)}));
        // Names are sorted, so the first one is the oldest partition left.
        EXPECT_EQ(partitions().substr(0, day(-7).size()), day(-7));
    });
}

TEST_F(DeliveryLog, EntriesGoIntoTheirDaysPartition) {
    // No channel row is stored for this id, yet the inserts succeed: an entry does not need its
    // channel to exist.
    const ChannelId channel = ChannelId::make();
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto now = co_await database_now(pool);
        EXPECT_TRUE(now.has_value());
        if (!now) {
            co_return;
        }
        // The transaction ends with the coroutine and is never committed, so the entries written
        // through it must vanish.
        auto tx = co_await pool.begin();
        EXPECT_TRUE(tx.has_value());
        if (!tx) {
            co_return;
        }
        Delivery sent{DeliveryId::make(), channel,     "Ops", NotificationKind::Down, *now, true,
                      std::nullopt,       std::nullopt};
        Delivery failed{DeliveryId::make(),
                        std::nullopt,
                        "Old",
                        NotificationKind::CertificateExpiry,
                        *now - std::chrono::days(2),
                        false,
                        DeliveryReason::HttpStatus,
                        503};
        // The test makes no partition beforehand, so a successful insert shows that writing an
        // entry also provides its day's partition.
        EXPECT_TRUE((co_await insert_delivery(*tx, sent)).has_value());
        EXPECT_TRUE((co_await insert_delivery(*tx, failed)).has_value());
        // Outside the window there is no partition to write into.
        Delivery old = sent;
        // A fresh id keeps a duplicate key from being the reason for the refusal.
        old.id = DeliveryId::make();
        old.at = *now - std::chrono::days(40);
        // This insert comes last because an error inside a PostgreSQL transaction makes the
        // statements after it fail too.
        auto refused = co_await insert_delivery(*tx, old);
        EXPECT_FALSE(refused.has_value());
    });
    EXPECT_EQ(entries(), "");  // the transaction was never committed
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto now = co_await database_now(pool);
        EXPECT_TRUE(now.has_value());
        // A plain connection has no open transaction, so the same two inserts now last beyond the
        // coroutine.
        auto db = co_await pool.acquire();
        EXPECT_TRUE(db);
        if (!now || !db) {
            co_return;
        }
        Delivery sent{DeliveryId::make(), channel,     "Ops", NotificationKind::Down, *now, true,
                      std::nullopt,       std::nullopt};
        Delivery failed{DeliveryId::make(),
                        std::nullopt,
                        "Old",
                        NotificationKind::CertificateExpiry,
                        *now - std::chrono::days(2),
                        false,
                        DeliveryReason::HttpStatus,
                        503};
        EXPECT_TRUE((co_await insert_delivery(*db, sent)).has_value());
        EXPECT_TRUE((co_await insert_delivery(*db, failed)).has_value());
    });
    // The failed entry was inserted second but is two days older, so it is listed first. Its
    // missing channel shows as '-', as do the absent reason and code of the sent one.
    EXPECT_EQ(entries(), "notifications." + day(-2) +
                             " - Old certificate_expiry false http_status 503;" + "notifications." +
                             day(0) + " " + channel.to_string() + " Ops down true - -");
}

TEST_F(DeliveryLog, StoresEveryReason) {
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto now = co_await database_now(pool);
        auto db = co_await pool.acquire();
        EXPECT_TRUE(now.has_value() && db);
        if (!now || !db) {
            co_return;
        }
        // Relies on the reasons being numbered from 0 without gaps and on Unresolved being the
        // last. A reason added after it would not be tried here.
        for (int r = 0; r <= static_cast<int>(DeliveryReason::Unresolved); ++r) {
            const auto reason = static_cast<DeliveryReason>(r);
            Delivery failed{DeliveryId::make(),
                            std::nullopt,
                            "Hook",
                            NotificationKind::Test,
                            *now,
                            false,
                            reason,
                            std::nullopt};
            EXPECT_TRUE((co_await insert_delivery(*db, failed)).has_value()) << stored(reason);
        }
    });
}

TEST_F(DeliveryLog, InstallationSettingsReadDescending) {
    run([&](pg::Pool pool) -> asio::awaitable<void> {
        auto db = co_await pool.acquire();
        EXPECT_TRUE(db);
        if (!db) {
            co_return;
        }
        auto first = co_await settings::installation_settings(*db);
        EXPECT_TRUE(first.has_value());
        if (first) {
            // Nothing has been written yet, so these are the values a migrated database starts
            // with.
            EXPECT_EQ(first->certificate_days, (std::vector<std::uint16_t>{21, 14, 7}));
            EXPECT_EQ(first->title_template, "{device}: {check} is {status}");
        }
        // Deliberately unsorted: 7, 30, 14 must read back as 30, 14, 7.
        const std::vector<std::uint16_t> days{7, 30, 14};
        const std::string title = "{device}";
        const std::string body = "b";
        auto written = co_await settings::write_installation_settings(*db, days, title, body);
        EXPECT_TRUE(written.has_value());
        auto second = co_await settings::installation_settings(*db);
        EXPECT_TRUE(second.has_value());
        if (second) {
            EXPECT_EQ(second->certificate_days, (std::vector<std::uint16_t>{30, 14, 7}));
            EXPECT_EQ(second->title_template, "{device}");
            EXPECT_EQ(second->body_template, "b");
        }
    });
}

}  // namespace
}  // namespace hub::fleet::notifications::store::deliveries
