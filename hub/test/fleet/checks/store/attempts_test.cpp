/*
 * Tests what record_attempt stores for an observed result: the heartbeat, the check's status and
 * failure count, the minute, hour and day totals, and the notifications that follow. A test builds
 * results with observed, passes them to record in order and reads the tables back with sql. Each
 * outcome is an error, an empty optional when nothing was stored, or the Beat that was stored. The
 * order of the results matters, because each one builds on the state left by those before it.
 */
#include "fleet/checks/store/attempts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fleet/events/process_log.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::checks::store::attempts {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using namespace std::chrono_literals;
using pelko::testing::Login;
using pelko::testing::run_async;

class Recording : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto site = inv::add_site(db(), "lab", "10.1.0.0/16");
        device_ = inv::add_device(db(), site, "web-1");
        // This is the only check, so the tests can query and update whole tables without a where
        // clause. It starts as up, which makes a first failure a change of status.
        check_ = inv::add_check(db(), device_, "ping", inv::CheckSeed{.status = "up"});
    }

    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }

    // Each result in its own transaction, as an attempt records it.
    std::vector<std::expected<std::optional<Beat>, Error>> record(std::vector<Observed> all) {
        std::vector<std::expected<std::optional<Beat>, Error>> out;
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            for (Observed& o : all) {
                auto tx = co_await pool->begin();
                PELKO_CO_ASSERT(tx.has_value());
                // The result is moved into the call, so each Observed is recorded once.
                auto r = co_await record_attempt(*tx, std::move(o));
                // Only a successful attempt is committed. After an error the transaction is
                // dropped uncommitted, and the loop goes on with a new one.
                if (r) {
                    auto done = co_await tx->commit();
                    EXPECT_TRUE(done.has_value());
                }
                // Outcomes are added in input order, so r[i] in a test belongs to the i-th result
                // it passed.
                out.push_back(std::move(r));
            }
            pool->close();
        });
        return out;
    }

    // Failures carry the message "connection refused", which the query on the heartbeats expects
    // to find again.
    Observed observed(bool ok, std::optional<std::chrono::nanoseconds> rt, Instant at,
                      bool covered = false) const {
        Observed o;
        o.result.ok = ok;
        o.result.response_time = rt;
        o.result.message = ok ? std::nullopt : std::optional<std::string>("connection refused");
        o.device.id = device_;
        o.at = at;
        o.covered = covered;
        o.check = check_;
        return o;
    }

    std::string sql(std::string_view q) const { return db().query_text(Login::Owner, q); }

    test_support::MigratedDatabase migrated_;
    DeviceId device_;
    CheckId check_;
    // Within the partition window whatever the day.
    const Instant at_ = std::chrono::floor<std::chrono::minutes>(
                            std::chrono::time_point_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now())) +
                        10s;
};

// Four results make three beats, because the second has the instant of the first and is left out
// along with its 300 ms. The mean is (100 + 300) / 2 = 200 over the two beats that have a time,
// while up_count is 3.
TEST_F(Recording, ABeatAtTheSameInstantIsStoredOnce) {
    auto r = record({observed(true, 100ms, at_), observed(true, 300ms, at_),
                     observed(true, 300ms, at_ + 1s), observed(true, std::nullopt, at_ + 2s)});
    ASSERT_TRUE(r[0].has_value() && r[0]->has_value());
    EXPECT_EQ((*r[0])->response_time_ms, 100U);
    ASSERT_TRUE(r[1].has_value());
    EXPECT_FALSE(r[1]->has_value()) << "the same instant again";
    ASSERT_TRUE(r[2].has_value() && r[2]->has_value());
    EXPECT_EQ(sql("select count(*) from checks.heartbeats"), "3");
    EXPECT_EQ(sql("select up_count || ' ' || response_count || ' ' || avg_response_ms from "
                  "checks.uptime_minute"),
              "3 2 200")
        << "a beat without a time keeps the mean";
    // The count is 1 only if a single row holds all three beats.
    EXPECT_EQ(sql("select count(*) from checks.uptime_hour where up_count = 3"), "1");
    EXPECT_EQ(sql("select count(*) from checks.uptime_day where up_count = 3"), "1");
}

// Being covered changes the status of the beat but not that of the check. The second failure is
// stored as a maintenance beat, while the check itself goes down with two failures.
TEST_F(Recording, ACoveredFailureIsMaintenanceForTheBeatAndDownForTheCheck) {
    // One retry lets the first failure pass as an unknown beat with the check still up; the second
    // failure goes beyond it.
    db().run_sql(Login::Owner, "update checks.checks set retries = 1");
    auto r = record({observed(false, 5ms, at_, true), observed(false, 5ms, at_ + 1s, true)});
    ASSERT_TRUE(r[0].has_value() && r[0]->has_value());
    EXPECT_EQ((*r[0])->status, Status::Unknown) << "within the retries";
    EXPECT_EQ((*r[0])->check_status, Status::Up);
    ASSERT_TRUE(r[1].has_value() && r[1]->has_value());
    EXPECT_EQ((*r[1])->status, Status::Maintenance);
    // The 5 ms given with the failure is not kept, so response_count below stays 0.
    EXPECT_FALSE((*r[1])->response_time_ms.has_value());
    EXPECT_EQ(sql("select status || ' ' || failures from checks.checks"), "down 2");
    EXPECT_EQ(sql("select string_agg(status || ':' || coalesce(message, '-'), ' ' order by at) "
                  "from checks.heartbeats"),
              "unknown:connection refused maintenance:connection refused");
    EXPECT_EQ(sql("select unknown_count || ' ' || maintenance_count || ' ' || down_count || ' ' "
                  "|| response_count from checks.uptime_minute"),
              "1 1 0 0");
}

TEST_F(Recording, NothingIsStoredForABadRowAPausedCheckOrADeletedOne) {
    // The constraint has to go first, or the table would refuse the out-of-range 300.
    db().run_sql(Login::Owner,
                 "alter table checks.checks drop constraint checks_retries_check; "
                 "update checks.checks set retries = 300");
    auto bad = record({observed(true, 1ms, at_)});
    ASSERT_FALSE(bad[0].has_value());
    EXPECT_EQ(bad[0].error().kind, Error::Kind::Database);
    EXPECT_EQ(bad[0].error().database.message, "a stored check value is out of range");
    // retries goes back into range so that the pause alone decides the next attempt. A paused
    // check is not an error: the outcome is an empty optional.
    db().run_sql(Login::Owner, "update checks.checks set retries = 3, paused = true");
    auto paused = record({observed(true, 1ms, at_)});
    ASSERT_TRUE(paused[0].has_value());
    EXPECT_FALSE(paused[0]->has_value());
    // Unlike a pause, a missing check is an error, and its text names the id.
    db().run_sql(Login::Owner, "delete from checks.checks");
    auto gone = record({observed(true, 1ms, at_)});
    ASSERT_FALSE(gone[0].has_value());
    EXPECT_EQ(describe(gone[0].error()), "check " + check_.to_string() + " not found");
    EXPECT_EQ(sql("select count(*) from checks.heartbeats"), "0");
}

// Eight days ahead lies beyond the last heartbeat partition. The failed attempt leaves no trace on
// the check either, so last_beat_at is still null.
TEST_F(Recording, ABeatOutsideThePartitionWindowIsRefused) {
    auto r = record({observed(true, 1ms, at_ + std::chrono::days(8))});
    ASSERT_FALSE(r[0].has_value());
    EXPECT_EQ(r[0].error().kind, Error::Kind::Database);
    EXPECT_EQ(sql("select last_beat_at is null from checks.checks"), "t");
}

TEST_F(Recording, TwoNoticesForTwoChannelsQueueFourRowsInNoticeThenChannelOrder) {
    // With retries at 0 the first failure already makes the check down. Ids and names of the
    // channels sort in opposite ways: the lower id belongs to b-chan. The expected rows start with
    // a-chan, so the order within a notice goes by name, not by id.
    db().run_sql(Login::Owner,
                 "update checks.checks set retries = 0; insert into notifications.channels (id, "
                 "name, kind) values ('00000000-0000-7000-8000-000000000001', 'b-chan', "
                 "'webhook'), ('00000000-0000-7000-8000-000000000002', 'a-chan', 'ntfy'); "
                 "insert into notifications.check_channels select '" +
                     check_.to_string() + "', id from notifications.channels");
    Observed o = observed(false, std::nullopt, at_);
    // at_ is a whole second, so the certificate has exactly 5 days left. That causes the second
    // notice, with 5 as the days in its payload.
    o.result.cert_not_after = std::chrono::floor<std::chrono::seconds>(at_) + std::chrono::days(5);
    auto r = record({std::move(o)});
    ASSERT_TRUE(r[0].has_value() && r[0]->has_value());
    // ctid is the physical place of a row, which in a newly filled table follows the order of
    // insertion.
    EXPECT_EQ(sql("select string_agg(o.kind || ' ' || c.name || ' ' || (o.created_at = "
                  "o.next_attempt_at)::text || ' ' || coalesce(o.payload ->> 'days', '-'), ' | ' "
                  "order by "
                  "o.ctid) from notifications.outbox o join notifications.channels c on c.id = "
                  "o.channel_id"),
              "down a-chan true - | down b-chan true - | certificate_expiry a-chan true 5 | "
              "certificate_expiry b-chan true 5");
    EXPECT_EQ(sql("select notified_status || ' ' || down_beats || ' ' || "
                  "jsonb_array_length(expiry_marks) from notifications.check_state"),
              "down 0 3");
}

// The state row holds 'UP' in capitals, which can only be stored once the constraint is gone and
// which cannot be read back as a status. Recording still succeeds: the beat is kept, the outbox
// stays empty and the state row is left as it was.
TEST_F(Recording, AnUnreadableNotificationStateKeepsTheBeatAndQueuesNothing) {
    db().run_sql(Login::Owner,
                 "alter table notifications.check_state drop constraint "
                 "check_state_notified_status_check; insert into notifications.check_state "
                 "(check_id, notified_status) values ('" +
                     check_.to_string() + "', 'UP')");
    // The capture has to start before the attempt, so that it sees the warning.
    events::process_log::Capture log("warn");
    auto r = record({observed(false, std::nullopt, at_)});
    ASSERT_TRUE(r[0].has_value() && r[0]->has_value());
    EXPECT_EQ(sql("select count(*) from checks.heartbeats"), "1");
    EXPECT_EQ(sql("select count(*) from notifications.outbox"), "0");
    EXPECT_EQ(sql("select notified_status from notifications.check_state"), "UP");
    bool warned = false;
    for (const std::string& line : log.lines()) {
        // The message, the fault and the check id must all stand on the same line; a match on an
        // earlier line is kept.
        warned = warned ||
                 (line.find("the notifications of a heartbeat could not be queued; the heartbeat "
                            "is kept") != std::string::npos &&
                  line.find("\"fault\":\"unreadable\"") != std::string::npos &&
                  line.find(check_.to_string()) != std::string::npos);
    }
    EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace hub::fleet::checks::store::attempts
