/*
 * Drives the scheduler pass by pass against a real database, handing tick chosen instants so that
 * seconds of schedule need no waiting. The tests seed devices and checks as the owner, run a
 * coroutine body through with_scheduler, and judge the outcome by stored rows, bus signals, log
 * lines and the scheduler's own counters. Attempts go on in the background after tick returns, so
 * a body waits with settled for a row, or with all_free for the permits, before a pass that
 * depends on them. What an attempt finds is settled only by a later tick, which is why most
 * scenarios need at least two.
 */
#include "fleet/checks/scheduler/tick.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::scheduler {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
namespace process_log = events::process_log;
using pelko::testing::Login;
using pelko::testing::NetnsHost;

constexpr std::uint16_t kPort = 7070;
// Measured on the steady clock: it bounds real waiting and has no link to the instants passed to
// tick.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// A host that accepts on kPort, and one that drops what comes to it.
void listen(NetnsHost& host) {
    host.spawn(fmt::format(
        "exec node -e \"require('net').createServer(s => s.end()).listen({}, '0.0.0.0')\"", kPort));
    // A fatal assertion needs a function returning void and leaves just this helper, not the test
    // that called it.
    ASSERT_TRUE(pelko::testing::wait_for_listener(host, kPort));
}
void silence(NetnsHost& host) {
    // Dropping on input leaves a connection attempt with no answer at all, neither accepted nor
    // refused, so it hangs until the check's own time limit. The doubled braces are fmt's escape
    // for single ones.
    auto drop = host.run(fmt::format(
        "nft add table inet t && nft add chain inet t in '{{ type filter hook input priority 0; }}'"
        " && nft add rule inet t in tcp dport {} drop",
        kPort));
    ASSERT_EQ(drop.status, 0) << drop.output;
}

// Holds one migrated database, one bus and one random generator per test. Each with_scheduler call
// builds a new scheduler and pool on top of them, so rows from an earlier call are still there for
// the next, while the scheduler's memory of statuses, running attempts and pending work is not.
class Ticks : public ::testing::Test {
  protected:
    void SetUp() override {
        site_ = inv::add_site(db(), "lab", "10.1.0.0/16");
        // Instants near the database's clock keep beats inside the partition window.
        const std::int64_t now = std::stoll(db().query_text(
            Login::Owner, "select extract(epoch from date_trunc('second', now()))::bigint"));
        // Truncated to a whole second, so the offsets the tests add are the only fractions in
        // play.
        t0_ = Instant(std::chrono::seconds(now));
    }

    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }
    std::string sql(std::string_view q) const { return db().query_text(Login::Owner, q); }
    static std::string at(Instant i) {
        // The count is in microseconds: 1500000 turns into to_timestamp(1500000 / 1e6), 1.5 s
        // after the epoch. Writing 1e6 keeps the division from being an integer one, which would
        // cut off the fraction.
        return "to_timestamp(" + std::to_string(i.time_since_epoch().count()) + " / 1e6)";
    }

    DeviceId device(std::string_view name, const std::string& host) {
        inv::DeviceSeed seed;
        seed.host = host;
        return inv::add_device(db(), site_, name, seed);
    }

    // `count` TCP checks named prefix-n on the device, due at `due` (none: no due time).
    void add_tcp(DeviceId device, std::string_view prefix, int count, std::optional<Instant> due,
                 int interval = 60, std::string_view extra = "false") {
        // With retries at 0, a single failed attempt is enough to turn a check from its stored
        // 'up' to down. `extra` is pasted in as the value of the paused column, so it has to be an
        // SQL boolean. The series numbers the names from 1: prefix "c" and count 40 give c1 to
        // c40.
        db().run_sql(Login::Owner,
                     "insert into checks.checks (id, device_id, type, name, config, "
                     "interval_seconds, retries, status, next_due_at, paused) select "
                     "gen_random_uuid(), '" +
                         device.to_string() + "', 'tcp', '" + std::string(prefix) +
                         "' || n, '{\"port\": " + std::to_string(kPort) +
                         ", \"timeoutMs\": 1000}', " + std::to_string(interval) + ", 0, 'up', " +
                         (due ? at(*due) : "null") + ", " + std::string(extra) +
                         " from generate_series(1, " + std::to_string(count) + ") n");
    }

    // Runs `body` with a scheduler on a two-thread runtime.
    template <class Body>
    void with_scheduler(Body body, AttemptBody attempt_body = attempt::run) {
        runtime::Runtime rt({.workers = 2});
        // The coroutine reaches its captures through this lambda, a temporary that lives until the
        // end of the statement, so its work has to be over when block_on returns.
        rt.block_on([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Connects with the runtime login, the one the scheduler works under. Rights revoked
            // from pelko_runtime in the tests below therefore hit the scheduler's queries.
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            if (!pool) {
                // An ASSERT macro would expand to a plain return, which a coroutine does not
                // allow; hence ADD_FAILURE and co_return here and in the bodies.
                ADD_FAILURE() << "no pool";
                co_return;
            }
            auto context = std::make_shared<const attempt::Context>(attempt::Context{
                *pool, bus_,
                attempt::Probing{nullptr, targets::AddressPolicy{}, std::nullopt, {}}});
            {
                // The enclosing block ends the scheduler's life before the pool is closed; in the
                // other order it would still exist while its pool is shut.
                Scheduler scheduler(ex, context, kBatchLimit, kPermits, attempt_body);
                co_await body(scheduler, *pool);
            }
            pool->close();
        }());
    }

    // Waits until the query's text is `expected`; false past the limit.
    static asio::awaitable<bool> settled(pg::Pool pool, std::string query, std::string expected) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            // A query that fails counts as not settled yet and is tried again, so a lasting error
            // shows up as false after the time limit. The arguments are taken by value because the
            // coroutine uses them across suspensions.
            auto got = co_await pool.query_value<std::string>(query);
            if (got && *got == expected) {
                co_return true;
            }
            co_await runtime::sleep_for(std::chrono::milliseconds(50));
        }
        co_return false;
    }

    // Waits until every attempt task has ended (its permit is back).
    static asio::awaitable<bool> all_free(const Scheduler& s) {
        // A stored beat does not prove that the attempt's task is over, so tests that need free
        // permits or a quiet database wait here as well as in settled. If nothing was started, it
        // returns true at once.
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (s.free_permits() < kPermits) {
            if (std::chrono::steady_clock::now() >= deadline) {
                co_return false;
            }
            co_await runtime::sleep_for(std::chrono::milliseconds(10));
        }
        co_return true;
    }

    test_support::MigratedDatabase migrated_;
    ids::SiteId site_;
    Instant t0_;
    // Outlives the scheduler of a with_scheduler call, so a receiver can subscribe before the
    // first pass and miss none of its signals.
    events::Bus bus_{64};
    Rng rng_{7};
};

TEST_F(Ticks, GivesUndatedChecksADueTimeWithinOneIntervalAFullBatchAtATime) {
    // Loopback is refused by the address policy: an attempt sends nothing.
    const DeviceId nas = device("nas", "127.0.0.1");
    // The 300 checks are more than one batch of 256, so 44 have to be left over for a second pass.
    add_tcp(nas, "new-", 300, std::nullopt, 60);
    with_scheduler([&](Scheduler& s, pg::Pool pool) -> asio::awaitable<void> {
        co_await s.tick(t0_, rng_);
        EXPECT_EQ(s.running(), 0U) << "a new check is given a due time, not run at once";
        // A failed query gives -1, which matches no count and fails the expectation instead of
        // reading an empty result.
        auto dated = co_await pool.query_value<std::int64_t>(
            "select count(*) from checks.checks where next_due_at is not null");
        EXPECT_EQ(dated.value_or(-1), 256) << "one batch of the 300";
        // min and max skip nulls, so the 44 checks without a due time do not disturb the range.
        // The upper bound is strict, since the spread ends before a full interval.
        auto spread = co_await pool.query_value<std::string>(
            "select (min(next_due_at) >= " + at(t0_) + " and max(next_due_at) < " +
            at(t0_ + std::chrono::seconds(60)) + ")::text from checks.checks");
        EXPECT_EQ(spread.value_or(""), "true");
        // The same instant again: what is left over waits for another pass, not for time to go by.
        co_await s.tick(t0_, rng_);
        auto all = co_await pool.query_value<std::int64_t>(
            "select count(*) from checks.checks where next_due_at is not null");
        EXPECT_EQ(all.value_or(-1), 300) << "the next pass dates the rest";
    });
}

TEST_F(Ticks, RunsAtMost32AtOnceAndNeverOneCheckTwice) {
    // Network namespaces and packet filter rules need root; without it the test is skipped and
    // does not fail.
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost host;
    listen(host);
    silence(host);  // every attempt waits for its 1 s limit
    const DeviceId nas = device("nas", host.address());
    // More than the 32 permits, so 8 checks have to wait for a later pass although they are due
    // just like the rest.
    add_tcp(nas, "c", 40, t0_);
    add_tcp(nas, "paused-", 1, t0_, 60, "true");
    // The group check is due at t0_ too, so its due time cannot be what keeps it from running.
    db().run_sql(Login::Owner,
                 "insert into checks.checks (id, device_id, type, name, "
                 "next_due_at) values (gen_random_uuid(), '" +
                     nas.to_string() + "', 'group', 'all', " + at(t0_) + ")");
    const std::string beats = "select count(*)::text from checks.heartbeats";
    with_scheduler([&](Scheduler& s, pg::Pool pool) -> asio::awaitable<void> {
        co_await s.tick(t0_, rng_);
        // tick starts the attempts without waiting for them. Their connections hang for a real
        // second, so the count can be read while they are all under way.
        EXPECT_EQ(s.running(), 32U);
        co_await s.tick(t0_ + std::chrono::seconds(1), rng_);
        EXPECT_EQ(s.running(), 32U) << "running checks are not started again; no permit is free";
        // First the 32 beats, then the permits: the pass at +2 s can start the 8 waiting checks
        // only when the tasks before them have given their permits back.
        EXPECT_TRUE(co_await settled(pool, beats, "32"));
        EXPECT_TRUE(co_await all_free(s));
        co_await s.tick(t0_ + std::chrono::seconds(2), rng_);
        // 40 - 32 = 8. The first 32 now have a due time an interval of 60 s away and are not
        // picked again.
        EXPECT_EQ(s.running(), 8U) << "the waiting ones start once permits are free";
        EXPECT_TRUE(co_await settled(pool, beats, "40"));
        EXPECT_TRUE(co_await all_free(s));
        co_await s.tick(t0_ + std::chrono::seconds(3), rng_);
        EXPECT_EQ(s.running(), 0U) << "each check's next due time is an interval away";
        // distinct folds equal beats into one text, so a single beat with another status or
        // message would add a second part and fail the comparison.
        auto stored = co_await pool.query_value<std::string>(
            "select string_agg(distinct status || ' ' || message, ',') from checks.heartbeats");
        EXPECT_EQ(stored.value_or(""), "down the check timed out");
        // Both rows must still have their first due time and no beat: a check that was skipped is
        // not moved on either.
        auto untouched = co_await pool.query_value<std::string>(
            "select count(*)::text from checks.checks where name in ('paused-1', 'all') and "
            "last_beat_at is null and next_due_at = " +
            at(t0_));
        EXPECT_EQ(untouched.value_or(""), "2") << "groups and paused checks never run";
    });
}

// With permits to spare, only the skip of running checks keeps a check
// that is still due from a second attempt.
TEST_F(Ticks, DoesNotStartACheckAgainWhileItsAttemptRuns) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost host;
    listen(host);
    silence(host);  // the attempt waits for its 1 s limit
    const DeviceId nas = device("nas", host.address());
    add_tcp(nas, "only-", 1, t0_);
    with_scheduler([&](Scheduler& s, pg::Pool pool) -> asio::awaitable<void> {
        co_await s.tick(t0_, rng_);
        EXPECT_EQ(s.running(), 1U);
        // One attempt leaves permits free and the due time is still t0_, so a second start would
        // raise the count to 2.
        co_await s.tick(t0_ + std::chrono::milliseconds(200), rng_);
        EXPECT_EQ(s.running(), 1U) << "the check is still due, but its attempt runs";
        // Counting waits until the tasks have ended; otherwise a second attempt might not have
        // stored its beat yet.
        EXPECT_TRUE(co_await all_free(s));
        auto beats =
            co_await pool.query_value<std::string>("select count(*)::text from checks.heartbeats");
        EXPECT_EQ(beats.value_or(""), "1");
    });
}

TEST_F(Ticks, ReportsADownDeviceAndALateCheckOnce) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost host;  // nothing listens: connections are refused
    const DeviceId web = device("web-1", host.address());
    // An interval of 10 s makes a check late after more than 20 s, which the pass at +21 s below
    // relies on.
    add_tcp(web, "port-", 1, t0_, 10);
    auto receiver = bus_.subscribe();
    // Sorting by message makes the text independent of the order in which the events were written,
    // and coalesce turns an empty log into '' instead of null.
    const std::string events =
        "select coalesce(string_agg(severity || ' ' || message, ' | ' order by message), '') "
        "from events.event_log";
    with_scheduler([&](Scheduler& s, pg::Pool pool) -> asio::awaitable<void> {
        // The first pass takes the stored status as the starting point and starts the attempt. The
        // refused connection stores a down beat, and the next pass compares the two and announces
        // the change.
        co_await s.tick(t0_, rng_);
        EXPECT_EQ(s.statuses().at(web), Status::Up) << "seeded from the stored status";
        EXPECT_TRUE(co_await settled(pool, "select count(*)::text from checks.heartbeats", "1"));
        co_await s.tick(t0_ + std::chrono::seconds(1), rng_);
        EXPECT_TRUE(co_await settled(pool, events, "error web-1 is Down"));
        bool signalled = false;
        // The loop ends when nothing is waiting; an entry without a signal is skipped. The flag is
        // overwritten by each device status, so it tells whether the last one was web-1 going
        // down.
        while (auto got = receiver.try_recv()) {
            if (!*got) {
                continue;
            }
            if (auto* d = std::get_if<events::Signal::DeviceStatus>(&(**got).kind)) {
                signalled = d->device == web && d->status == Status::Down;
            }
        }
        EXPECT_TRUE(signalled);

        // A check first seen 21 s after the scheduler started, due since its start.
        const DeviceId nas = device("nas", host.address());
        add_tcp(nas, "ping-", 1, t0_, 10);
        // Due at t0_ with two intervals of 10 s, the check is in time up to +20 s, so this pass
        // both reports it as late and starts its attempt.
        co_await s.tick(t0_ + std::chrono::seconds(21), rng_);
        EXPECT_TRUE(co_await settled(
            pool,
            "select count(*)::text from checks.heartbeats h join checks.checks c on c.id = "
            "h.check_id where c.name = 'ping-1'",
            "1"));
        // The beat is stored by now, so these passes can announce that nas is down. A repeated
        // late report or a second Down for either device would lengthen the text compared below.
        co_await s.tick(t0_ + std::chrono::milliseconds(21500), rng_);
        co_await s.tick(t0_ + std::chrono::seconds(22), rng_);
        EXPECT_TRUE(co_await settled(pool, events,
                                     "error Check ping-1 on nas is late by more than 2 intervals | "
                                     "error nas is Down | error web-1 is Down"))
            << "reported once; web-1 staying down adds nothing";
    });
}

TEST_F(Ticks, AFailedAttemptIsLoggedWithItsCheckAndFreesItsPermit) {
    const DeviceId nas = device("nas", "127.0.0.1");
    add_tcp(nas, "c", 1, t0_);
    // The test adds a single check, so this query gives exactly its id.
    const std::string check = sql("select id from checks.checks");
    AttemptBody throwing = [](std::shared_ptr<const attempt::Context>, Due,
                              Instant) -> asio::awaitable<attempt::Finished> {
        throw std::runtime_error("probe blew up");
        // Not reached, but it makes the lambda a coroutine: the exception then appears when the
        // attempt is awaited. Without it the lambda would be a plain function that throws as soon
        // as it is called.
        co_return attempt::Finished{};
    };
    // Set up before the scheduler exists, so warnings from the first pass on are caught.
    process_log::Capture log("warn");
    with_scheduler(
        [&](Scheduler& s, pg::Pool) -> asio::awaitable<void> {
            co_await s.tick(t0_, rng_);
            EXPECT_EQ(s.running(), 1U);
            const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
            bool logged = false;
            while (!logged && std::chrono::steady_clock::now() < deadline) {
                // Gives the throwing task time to end. The pass that follows comes before the log
                // is read, so once the loop stops on a found line, a new pass has just been made.
                co_await runtime::sleep_for(std::chrono::milliseconds(20));
                co_await s.tick(t0_ + std::chrono::seconds(1), rng_);
                for (const std::string& line : log.lines()) {
                    // The message and the id have to be on the same line, so a warning that does
                    // not say which check failed is not enough.
                    logged = logged || (line.find("a check attempt failed") != std::string::npos &&
                                        line.find(check) != std::string::npos);
                }
            }
            EXPECT_TRUE(logged);
            // The body throws before it stores anything, so the check is still due at t0_ and is
            // picked up again; the failed attempt's permit does not stay taken.
            EXPECT_EQ(s.running(), 1U) << "tried again at the next pass";
        },
        throwing);
}

TEST_F(Ticks, SettlesADeviceAgainFiveSecondsAfterItsStatusFailed) {
    const struct {
        const char* device;
        const char* revoked;  // the right the settlement finds missing
        const char* warning;
    } cases[] = {
        {"web-1", "insert on events.event_log", "the status change event cannot be written"},
        {"web-2", "select on maintenance.windows", "the device status cannot be read"},
    };
    for (const auto& c : cases) {
        const DeviceId web = device(c.device, "127.0.0.1");
        // A push check needs no listener or root: with no push received, its attempt stores a beat
        // that counts as down. With retries set to 0 below, that one beat is enough to take the
        // device down.
        const CheckId backup = inv::add_check(db(), web, "backup", {.type = "push"});
        db().run_sql(Login::Owner, "update checks.checks set retries = 0, next_due_at = " +
                                       at(t0_) + " where id = '" + backup.to_string() + "'");
        auto receiver = bus_.subscribe();
        // Empties the receiver while counting, so each call covers the time since the previous
        // one: 0 before the retry, then 1 for the retry itself.
        const auto signals = [&] {
            int n = 0;
            while (auto got = receiver.try_recv()) {
                if (*got) {
                    if (auto* d = std::get_if<events::Signal::DeviceStatus>(&(**got).kind)) {
                        n += d->device == web && d->status == Status::Down;
                    }
                }
            }
            return n;
        };
        // Both cases share the test's database, so the events are narrowed to the device of this
        // case.
        const std::string events =
            "select coalesce(string_agg(severity || ' ' || message, ' | '), "
            "'') from events.event_log where device_id = '" +
            web.to_string() + "'";
        process_log::Capture log("warn");
        // Goes through the whole capture on each call and removes nothing. The 1 expected at the
        // end is thus the same warning as after the first failure, with none added.
        const auto warnings = [&] {
            int n = 0;
            for (const std::string& line : log.lines()) {
                n += line.find(c.warning) != std::string::npos &&
                     line.find(web.to_string()) != std::string::npos;
            }
            return n;
        };
        with_scheduler([&](Scheduler& s, pg::Pool pool) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // A second pool under the owner login, since the runtime login that the scheduler uses
            // is the one losing and regaining its rights.
            auto owner = co_await pg::Pool::connect(ex, db().owner_url());
            if (!owner) {
                ADD_FAILURE() << "no owner pool";
                co_return;
            }
            co_await s.tick(t0_, rng_);
            EXPECT_TRUE(
                co_await settled(pool,
                                 "select count(*)::text from checks.heartbeats where check_id = '" +
                                     backup.to_string() + "'",
                                 "1"));
            // The attempt has to be over before the right is taken away, so that the settlement at
            // +1 s is what meets the missing right.
            EXPECT_TRUE(co_await all_free(s));
            const std::string revoke = fmt::format("revoke {} from pelko_runtime", c.revoked);
            auto revoked = co_await owner->execute(revoke);
            EXPECT_TRUE(revoked) << c.device;
            co_await s.tick(t0_ + std::chrono::seconds(1), rng_);
            EXPECT_EQ(warnings(), 1) << c.device;
            // Granted back before the next pass: the silence at +2 s and +5 s then comes from the
            // wait after the failure and not from a right still missing.
            const std::string grant = fmt::format("grant {} to pelko_runtime", c.revoked);
            auto granted = co_await owner->execute(grant);
            EXPECT_TRUE(granted) << c.device;
            for (int second : {2, 5}) {
                co_await s.tick(t0_ + std::chrono::seconds(second), rng_);
                // An empty log reads as '' and a failed query as "unreadable", so a read error is
                // not mistaken for silence.
                auto none = co_await pool.query_value<std::string>(events);
                EXPECT_EQ(none.value_or("unreadable"), "") << c.device << " at +" << second;
            }
            EXPECT_EQ(signals(), 0) << c.device;
            // The failure was at +1 s, so the five seconds are over exactly at +6 s; +5 s was
            // still one second short.
            co_await s.tick(t0_ + std::chrono::seconds(6), rng_);
            auto written = co_await pool.query_value<std::string>(events);
            EXPECT_EQ(written.value_or(""), std::string("error ") + c.device + " is Down");
            EXPECT_EQ(signals(), 1) << c.device;
            EXPECT_EQ(warnings(), 1) << c.device << ": tried once more, not every pass";
            owner->close();
        });
    }
}

TEST_F(Ticks, AnnouncesAWindowAndForgetsADeviceDeletedWhilePending) {
    const DeviceId lab = device("lab-1", "127.0.0.1");
    const DeviceId gone = device("gone-1", "127.0.0.1");
    // A select over the devices table gives both devices a push check in one statement, and md5 of
    // the device id gives the two rows different tokens.
    db().run_sql(Login::Owner,
                 "insert into checks.checks (id, device_id, type, name, retries, next_due_at, "
                 "push_token) select gen_random_uuid(), id, 'push', 'backup', 0, " +
                     at(t0_) + ", md5(id::text) from devices.devices");
    process_log::Capture log("warn");
    with_scheduler([&](Scheduler& s, pg::Pool pool) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto owner = co_await pg::Pool::connect(ex, db().owner_url());
        if (!owner) {
            ADD_FAILURE() << "no owner pool";
            co_return;
        }
        // Makes both devices known to the scheduler and starts their attempts, so that each has a
        // change waiting to be settled when the rows below are altered.
        co_await s.tick(t0_, rng_);
        EXPECT_TRUE(co_await settled(pool, "select count(*)::text from checks.heartbeats", "2"));
        EXPECT_TRUE(co_await all_free(s));
        // Both beats are stored; then a window starts for lab-1 and gone-1
        // is deleted before the pass that settles them.
        const std::string window =
            "insert into maintenance.windows (id, name, kind, timezone, rule, active_manual) "
            "values ('01900000-0000-7000-8000-0000000000c1', 'lab work', 'manual', 'UTC', "
            "'{\"kind\": \"manual\"}', true)";
        const std::string target =
            "insert into maintenance.window_targets (window_id, target_type, target) values "
            "('01900000-0000-7000-8000-0000000000c1', 'device', '" +
            lab.to_string() + "')";
        const std::string remove =
            "delete from devices.devices where id = '" + gone.to_string() + "'";
        // The window goes in before the target that refers to it by id, and the changes are made
        // before the next pass looks at either device.
        for (const std::string& sql : {window, target, remove}) {
            auto done = co_await owner->execute(sql);
            EXPECT_TRUE(done) << sql;
        }
        // lab-1 has a down beat as well as an active window, and the window decides: maintenance
        // is announced, not Down.
        co_await s.tick(t0_ + std::chrono::seconds(1), rng_);
        // More than five seconds after the pass at +1 s, so a settlement of gone-1 kept for a
        // retry would be tried here and show up in the log or the statuses.
        co_await s.tick(t0_ + std::chrono::seconds(7), rng_);
        auto events = co_await pool.query_value<std::string>(
            "select string_agg(severity || ' ' || message, ' | ') from events.event_log");
        EXPECT_EQ(events.value_or(""), "info lab-1 is in maintenance");
        // at() throws for a missing key, so the count is checked first; a forgotten lab-1 then
        // fails the comparison as Unknown and does not end the body.
        EXPECT_EQ(s.statuses().count(lab) == 1 ? s.statuses().at(lab) : Status::Unknown,
                  Status::Maintenance);
        EXPECT_EQ(s.statuses().count(gone), 0U) << "a deleted device is forgotten";
        owner->close();
    });
    // Read after with_scheduler has returned, so lines written while the scheduler was being taken
    // down are covered too.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(gone.to_string()), std::string::npos) << line;
    }
}

TEST_F(Ticks, ReadsNewBeatsFromFiveSecondsBeforeTheLastReadAndAfterAFailedOne) {
    const struct {
        const char* device;
        bool read_fails;  // the read after the beat fails once first
    } cases[] = {{"web-1", false}, {"web-2", true}};
    for (const auto& c : cases) {
        const DeviceId web = device(c.device, "127.0.0.1");
        // A push check whose beats come from the push route, not from the
        // scheduler's attempts: never due while the test runs.
        const CheckId push = inv::add_check(db(), web, "backup", {.type = "push"});
        // An hour ahead is far beyond the last pass at +12 s, so no attempt of the scheduler can
        // add a beat of its own.
        db().run_sql(Login::Owner,
                     "update checks.checks set next_due_at = " + at(t0_ + std::chrono::hours(1)) +
                         " where id = '" + push.to_string() + "'");
        const std::string events =
            "select coalesce(string_agg(severity || ' ' || message, ' | '), "
            "'') from events.event_log where device_id = '" +
            web.to_string() + "'";
        process_log::Capture log("warn");
        with_scheduler([&](Scheduler& s, pg::Pool pool) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto owner = co_await pg::Pool::connect(ex, db().owner_url());
            if (!owner) {
                ADD_FAILURE() << "no owner pool";
                co_return;
            }
            co_await s.tick(t0_, rng_);
            // This becomes the last read. The next one looks back five seconds from it, to +5 s,
            // so the beat dated +7 s is found even though it is older than the read at +10 s.
            co_await s.tick(t0_ + std::chrono::seconds(10), rng_);
            // A beat dated 3 s before that read, committed after it.
            const std::string beat = "update checks.checks set status = 'down', last_beat_at = " +
                                     at(t0_ + std::chrono::seconds(7)) + " where id = '" +
                                     push.to_string() + "'";
            // Written straight to the check's row with no heartbeat row, so the scheduler has to
            // find the change through checks.checks.
            auto stored = co_await owner->execute(beat);
            EXPECT_TRUE(stored);
            int next = 11;
            if (c.read_fails) {
                const std::string revoke = "revoke select on checks.checks from pelko_runtime";
                auto revoked = co_await owner->execute(revoke);
                EXPECT_TRUE(revoked);
                // Uses +11 s and moves next on, so the pass after the grant runs at +12 s; in the
                // case without a failure that pass runs at +11 s.
                co_await s.tick(t0_ + std::chrono::seconds(next++), rng_);
                const std::string grant = "grant select on checks.checks to pelko_runtime";
                auto granted = co_await owner->execute(grant);
                EXPECT_TRUE(granted);
                // Counts one particular message, because losing the right to read checks.checks
                // can make other queries of the same pass fail as well.
                int warned = 0;
                for (const std::string& line : log.lines()) {
                    warned +=
                        line.find("the devices with new beats cannot be read") != std::string::npos;
                }
                EXPECT_EQ(warned, 1);
                // The failed pass must not have announced anything. The events of web-1 from the
                // first case are kept out by the device filter.
                auto none = co_await pool.query_value<std::string>(events);
                EXPECT_EQ(none.value_or("unreadable"), "");
            }
            co_await s.tick(t0_ + std::chrono::seconds(next), rng_);
            auto written = co_await pool.query_value<std::string>(events);
            EXPECT_EQ(written.value_or(""), std::string("error ") + c.device + " is Down")
                << "the beat is found";
            owner->close();
        });
    }
}

}  // namespace
}  // namespace hub::fleet::checks::scheduler
