// The batch write and the stale watch against the migrated schema as the
// serving login.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fleet/metrics/ingest/batch.hpp"
#include "fleet/metrics/ingest/stale.hpp"
#include "support/inventory.hpp"
#include "support/manual_clock.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::metrics::ingest {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
namespace points = agent_core::points;
using pelko::testing::Login;
using pelko::testing::run_async;
using namespace std::chrono_literals;

// 64 hex digits are 32 bytes of 0xaa, the value SetUp fills token_ with; the two must change
// together.
const std::string kDigest = std::string(64, 'a');

// Gives each test a database of its own with one device, "nas", whose metrics come from an agent,
// and one agent row. Writes go through with_pool() as the serving login, while text() and run()
// set up and check as the owner. Since there is one device and one agent, the statements in the
// tests can leave out a where clause.
class BatchWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        device_ = inv::add_device(db(), inv::add_site(db(), "lab", "10.2.0.0/16"), "nas");
        run("update devices.devices set metrics_source = 'agent'");
        // last_batch_at is not set, so the agent starts as one that has never pushed; the watch
        // test relies on that.
        run("insert into metrics.agents (device_id, token_sha256, expires_at) values (" +
            inv::quoted(device_.to_string()) + ", decode('" + kDigest +
            "', 'hex'), now() + interval '1 day')");
        // Noon of the database's own UTC day: inside the partition window.
        const auto day =
            std::stoll(text("select extract(epoch from date_trunc('day', now(), 'UTC'))::bigint"));
        // Taking the day from the database avoids a mismatch with the test machine's clock. Noon
        // leaves twelve hours on either side, so offsets of seconds stay within one day and only
        // the midnight test crosses into the next.
        noon_ = Instant{std::chrono::seconds{day}} + 12h;
        token_.fill(0xaa);
    }

    const pelko::testing::TestDatabase& db() const { return db_.database(); }
    std::string text(const std::string& sql) const { return db_.query_text(Login::Owner, sql); }
    void run(const std::string& sql) const { db_.database().run_sql(Login::Owner, sql); }

    // Runs the body as a coroutine on an event loop and pool made for this call. The body is
    // awaited before the pool is closed, so what it captures by reference is still alive while it
    // runs. State passes from one call to the next only through the database and the fixture.
    template <class Body>
    void with_pool(Body body) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            // gtest's own ASSERT macros contain a plain return, which a coroutine may not have,
            // hence this variant.
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    // One value of each of `n` disk series, labelled from `first`, at `at`.
    static points::Point disks(Instant at, int first, int n, double value = 5) {
        // The point's time is cut to whole seconds, coarser than Instant.
        points::Point p{std::chrono::floor<std::chrono::seconds>(at), {}};
        // Calls with ranges that do not overlap make distinct series: first 250 and n 250 gives
        // /m250 to /m499.
        for (int i = first; i < first + n; ++i) {
            p.values.emplace(*points::SeriesKey::make(points::MetricKind::DiskPercent,
                                                      "/m" + std::to_string(i), std::nullopt),
                             points::Summary{value, std::nullopt});
        }
        return p;
    }

    // Without a max the summary carries the mean alone.
    static points::Point cpu(Instant at, double mean, std::optional<double> max = std::nullopt) {
        points::Point p{std::chrono::floor<std::chrono::seconds>(at), {}};
        p.values.emplace(
            *points::SeriesKey::make(points::MetricKind::CpuPercent, std::nullopt, std::nullopt),
            points::Summary{mean, max});
        return p;
    }

    // Reads token_ at the moment of the call, so a test changes the token before it builds the
    // input. now is passed in and need not match the real time. The last three members stay unset,
    // which leaves the stored GPUs, drives and inventory as they are.
    batch::Input input(std::vector<points::Point> pts, Instant now) const {
        return batch::Input{device_, "nas", token_, now, samples::rows(pts), {}, {}, {}};
    }

    test_support::MigratedDatabase db_;
    DeviceId device_;
    Instant noon_{};
    // Must equal kDigest's bytes for a batch to be admitted.
    agent_core::wire::Digest token_{};
};

// Sends the same two points twice and then a third. The three lie at noon, +10 s and +20 s, within
// one minute, so metrics.minute has a single row and the query needs no filter.
TEST_F(BatchWrite, StoresOnceAndFoldsCountWeightedAggregates) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto first = batch::write(pool, events::Bus(),
                                  input({cpu(noon_, 10), cpu(noon_ + 10s, 20, 90.0)}, noon_ + 20s));
        auto a = co_await std::move(first);
        PELKO_CO_ASSERT(a.has_value() && !a->refused);
        EXPECT_EQ(a->stored, 2);
        auto again = batch::write(pool, events::Bus(),
                                  input({cpu(noon_, 10), cpu(noon_ + 10s, 20, 90.0)}, noon_ + 30s));
        auto b = co_await std::move(again);
        PELKO_CO_ASSERT(b.has_value() && !b->refused);
        // A batch sent again is accepted, not refused, but adds nothing. The count of 3 below
        // confirms that it was not folded into the aggregate a second time either.
        EXPECT_EQ(b->stored, 0);
        auto later = batch::write(pool, events::Bus(), input({cpu(noon_ + 20s, 60)}, noon_ + 40s));
        auto c = co_await std::move(later);
        PELKO_CO_ASSERT(c.has_value());
        EXPECT_EQ(c->stored, 1);
    });
    // (10 + 20) / 2 = 15 over two values, then 60 as a third: 30.
    EXPECT_EQ(text("select avg || '/' || min || '/' || max || '/' || count from metrics.minute"),
              "30/10/90/3");
    // An accepted batch also records its arrival on the agent row, which is what the stale watch
    // goes by.
    EXPECT_EQ(text("select last_batch_at is not null and stale_at is null from metrics.agents"),
              "t");
}

TEST_F(BatchWrite, OnlyTheNewValuesBringTheirMaximaToTheAggregates) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto first = batch::write(pool, events::Bus(),
                                  input({cpu(noon_, 10, 50.0), cpu(noon_ + 10s, 20)}, noon_ + 20s));
        auto a = co_await std::move(first);
        PELKO_CO_ASSERT(a.has_value() && !a->refused);
        // The value at +10 s is stored already: neither its new mean nor its
        // maximum counts.
        auto second = batch::write(
            pool, events::Bus(),
            input({cpu(noon_ + 10s, 30, 99.0), cpu(noon_ + 20s, 40, 70.0), cpu(noon_ + 30s, 60)},
                  noon_ + 40s));
        auto b = co_await std::move(second);
        PELKO_CO_ASSERT(b.has_value() && !b->refused);
        // Three values are sent and two are new.
        EXPECT_EQ(b->stored, 2);
    });
    // 15 over two values, then (40 + 60) / 2 = 50 over two more: 32.5.
    for (const char* table : {"minute", "hour", "day"}) {
        // The four points share a minute, an hour and a day, so each table has one row with the
        // same figures. Weighted by count, (15 * 2 + 50 * 2) / 4 = 32.5. The maximum is 70 and not
        // 99, because 99 came with the value that was already stored.
        EXPECT_EQ(text(std::string("select avg || '/' || min || '/' || max || '/' || count from "
                                   "metrics.") +
                       table),
                  "32.5/10/70/4")
            << table;
    }
    // The sample at +10 s keeps its first value, 20; the 30 sent later does not overwrite it.
    EXPECT_EQ(text("select string_agg(value::text, ',' order by at) from metrics.samples"),
              "10,20,40,60");
}

// Goes through three reasons to refuse: too many new series, a token that does not match, and a
// device whose metrics do not come from the agent. After each it checks that the refused batch
// left nothing behind.
TEST_F(BatchWrite, RefusesWithoutTheAgentOrTheCurrentTokenAndPastTheSeriesCap) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        // 1000 series made within the hour, 24 more: 1024 pass.
        for (int i = 0; i < 4; ++i) {
            // Four rounds with i from 0 to 3 make /m0 to /m999, 1000 series without a repeat.
            auto more =
                batch::write(pool, events::Bus(), input({disks(noon_, 250 * i, 250)}, noon_));
            auto m = co_await std::move(more);
            PELKO_CO_ASSERT(m.has_value() && !m->refused);
        }
        // 1000 + 25 = 1025, one past the cap, so the whole batch is refused rather than cut to
        // fit.
        auto over =
            batch::write(pool, events::Bus(), input({disks(noon_ + 10s, 1000, 25)}, noon_ + 10s));
        auto o = co_await std::move(over);
        PELKO_CO_ASSERT(o.has_value());
        EXPECT_EQ(o->refused, std::optional(RefusalCode::Malformed));
        auto fits =
            batch::write(pool, events::Bus(), input({disks(noon_ + 10s, 1000, 24)}, noon_ + 10s));
        auto f = co_await std::move(fits);
        PELKO_CO_ASSERT(f.has_value());
        EXPECT_FALSE(f->refused);
    });
    // The refused batch named /m1000 to /m1024 and the accepted one /m1000 to /m1023. Had the
    // refusal kept any of its series, /m1024 would make the count 1025.
    EXPECT_EQ(text("select count(*) from metrics.series"), "1024");

    // The agent row still holds 0xaa, so this token belongs to no agent.
    token_.fill(0xbb);
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto other = batch::write(pool, events::Bus(), input({cpu(noon_ + 20s, 1)}, noon_ + 20s));
        auto w = co_await std::move(other);
        PELKO_CO_ASSERT(w.has_value());
        EXPECT_EQ(w->refused, std::optional(RefusalCode::TokenRefused));
    });
    // The right token is put back so that the next refusal can only come from the device's source.
    token_.fill(0xaa);
    run("update devices.devices set metrics_source = 'ssh'");
    // The agent row's statement goes to the server with the source's read;
    // the refusal undoes it.
    const std::string arrived = text("select last_batch_at::text from metrics.agents");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto ssh = batch::write(pool, events::Bus(), input({cpu(noon_ + 20s, 1)}, noon_ + 20s));
        auto w = co_await std::move(ssh);
        PELKO_CO_ASSERT(w.has_value());
        EXPECT_EQ(w->refused, std::optional(RefusalCode::TokenRefused));
    });
    // Both refused batches carried a processor value and the accepted ones only disks, so a row
    // here could only come from a refusal.
    EXPECT_EQ(text("select count(*) from metrics.series where kind = 'cpu_percent'"), "0");
    // Compared as text with the value read before the attempt, so even a small change of the
    // arrival time would show.
    EXPECT_EQ(text("select last_batch_at::text from metrics.agents"), arrived);
}

// Tells an unset list from an empty one. The first batch sends GPUs, drives and inventory; the
// second sends an empty GPU list and leaves the other two unset.
TEST_F(BatchWrite, GpusDrivesAndInventoryReplacedWhenSent) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        batch::Input in = input({cpu(noon_, 1)}, noon_);
        in.gpus = std::vector<Gpu>{Gpu{0, "card", GpuVendor::Nvidia, true}};
        in.drives = std::vector<Drive>{Drive{"sda", DriveKind::Ssd, 100, {"/"}}};
        agent_core::inventory::Inventory inv;
        inv.os_version = "6.8";
        inv.tools.push_back({agent_core::inventory::ToolName::Git, "2.43", std::nullopt});
        // A tool has either a version or the reason it has none; the coalesce in the query below
        // reads whichever is there.
        inv.tools.push_back({agent_core::inventory::ToolName::Cargo, std::nullopt,
                             agent_core::inventory::Reason::NoVersion});
        inv.build_targets = {"x86_64-unknown-linux-gnu"};
        in.inventory = inv;
        auto first = batch::write(pool, events::Bus(), std::move(in));
        auto a = co_await std::move(first);
        PELKO_CO_ASSERT(a.has_value() && !a->refused);
        batch::Input cleared = input({cpu(noon_ + 10s, 1)}, noon_ + 10s);
        // A list that is set but empty says that the device has no GPUs now, so the stored card is
        // removed. Leaving it unset would have kept the card.
        cleared.gpus = std::vector<Gpu>{};
        auto second = batch::write(pool, events::Bus(), std::move(cleared));
        auto b = co_await std::move(second);
        PELKO_CO_ASSERT(b.has_value() && !b->refused);
    });
    EXPECT_EQ(text("select count(*) from metrics.gpus"), "0");
    // The answer "t" needs a row to exist, so this also shows that the discovery was stored, with
    // no boot time because none was given.
    EXPECT_EQ(text("select boot_at is null from metrics.discovery"), "t");
    // The second batch did not mention drives, so the one from the first is still there.
    EXPECT_EQ(text("select name from metrics.drives"), "sda");
    EXPECT_EQ(text("select string_agg(name || ':' || coalesce(version, reason), ',' order by name) "
                   "from metrics.tools"),
              "cargo:no_version,git:2.43");
    EXPECT_EQ(text("select target from metrics.build_targets"), "x86_64-unknown-linux-gnu");
}

TEST_F(BatchWrite, ABatchOverMidnightMakesBothDays) {
    // Twelve hours past noon is 00:00 of the next UTC day, so the two points fall at 23:59:50 and
    // 00:00:00, on either side of the change.
    const Instant midnight = noon_ + 12h;
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto over = batch::write(pool, events::Bus(),
                                 input({cpu(midnight - 10s, 1), cpu(midnight, 2)}, midnight));
        auto w = co_await std::move(over);
        PELKO_CO_ASSERT(w.has_value() && !w->refused);
        EXPECT_EQ(w->stored, 2);
    });
    // Truncated in UTC as noon_ was; in another time zone both points could fall on the same day.
    EXPECT_EQ(text("select count(distinct date_trunc('day', at, 'UTC')) from metrics.samples"),
              "2");
}

// Follows one agent through its states on a manual clock: never pushed, silent for exactly 30
// seconds, silent for longer, heard again, and finally switched to another source. The steps build
// on each other's rows, so their order matters.
TEST_F(BatchWrite, TheWatchMarksASilentAgentOnceAndABatchClearsIt) {
    auto clock = test::manual_clock();
    clock->set(noon_);
    // Kept as a named local, because a coroutine lambda reaches its captures through the lambda
    // object, which has to live until the coroutine has finished.
    auto pass = [&](pg::Pool pool) -> asio::awaitable<void> {
        auto p = stale::mark_stale(pool, events::Bus(), clock);
        auto done = co_await std::move(p);
        EXPECT_TRUE(done.has_value());
    };
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        // Never pushed: never stale.
        co_await pass(pool);
    });
    EXPECT_EQ(text("select stale_at is null from metrics.agents"), "t");
    // Sets the last arrival to exactly 30 seconds before the clock, counted in seconds from the
    // epoch so that the session's time zone plays no part.
    run("update metrics.agents set last_batch_at = " + inv::quoted("epoch") +
        "::timestamptz + interval '" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>((noon_ - 30s).time_since_epoch())
                .count()) +
        " seconds'");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> { co_await pass(pool); });
    // The limit has to be passed, not just reached: at 30 s the agent still counts as heard.
    EXPECT_EQ(text("select stale_at is null from metrics.agents"), "t") << "exactly 30 s";
    // 31 seconds of silence now, the first whole second past the limit.
    clock->advance(1s);
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        // Two passes in a row: the second finds the agent marked already and must neither move the
        // mark nor log again, which the count of 1 below checks.
        co_await pass(pool);
        co_await pass(pool);
    });
    // The mark carries the time of the clock handed to the watch, noon + 1 s, and not the
    // database's now() or the time of the last batch.
    EXPECT_EQ(text("select extract(epoch from stale_at)::bigint from metrics.agents"),
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>((noon_ + 1s).time_since_epoch())
                      .count()));
    EXPECT_EQ(text("select count(*) from events.event_log where message = 'The agent on nas sent "
                   "no metrics for 30 seconds; they are stale.' and severity = 'warning'"),
              "1");
    // The next batch clears the mark and says so once, even with no new value.
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        // The first round clears the mark and logs it; the second finds no mark and logs nothing,
        // so one event remains.
        for (int i = 0; i < 2; ++i) {
            auto w = batch::write(pool, events::Bus(), input({}, noon_ + 2s));
            auto written = co_await std::move(w);
            PELKO_CO_ASSERT(written.has_value() && !written->refused);
        }
    });
    EXPECT_EQ(text("select stale_at is null from metrics.agents"), "t");
    EXPECT_EQ(text("select count(*) from events.event_log where message = 'The agent on nas sends "
                   "metrics again.'"),
              "1");
    // A device switched away from the agent is marked without an event.
    run("update devices.devices set metrics_source = 'ssh'");
    // The clock moves from noon + 1 s to noon + 61 s, 59 seconds after the time given to the last
    // batch and well past the limit.
    clock->advance(60s);
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> { co_await pass(pool); });
    EXPECT_EQ(text("select stale_at is not null from metrics.agents"), "t");
    // Still the one event from the earlier silence, although the mark has been set a second time.
    EXPECT_EQ(text("select count(*) from events.event_log where message like '%stale.'"), "1");
}

}  // namespace
}  // namespace hub::fleet::metrics::ingest
