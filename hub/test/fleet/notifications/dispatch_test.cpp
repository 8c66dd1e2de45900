// The dispatcher's ticks against a real database and a webhook peer on a
// test host: claims of at most sixteen rows, the retry schedule and the
// give-up event, rows dropped for channels gone, and tries cut short.

#include "fleet/notifications/dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "fleet/checks/probe/pki.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/sealing.hpp"
#include "pg/pool.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::notifications::dispatch {
namespace {

namespace inv = test_support::inventory;
using pelko::testing::NetnsHost;
using test_support::Login;
using namespace std::chrono_literals;

// /204 answers at once, /503 always refuses, /hold keeps its first request
// waiting (until the client goes) and answers the later ones.
constexpr const char* peer_script = R"js(
const https = require('https'), fs = require('fs');
const dir = process.argv[2];
const seen = {};
https.createServer({cert: fs.readFileSync(`${dir}/peer.pem`),
                    key: fs.readFileSync(`${dir}/peer.key`)}, (req, res) => {
  const path = new URL(req.url, 'https://x').pathname;
  if (path === '/stats') { res.writeHead(200); return res.end(JSON.stringify(seen)); }
  req.resume();
  req.on('end', () => {
    seen[path] = (seen[path] || 0) + 1;
    if (path === '/503') { res.writeHead(503); return res.end(); }
    if (path === '/hold' && seen[path] === 1) return;
    res.writeHead(204); res.end();
  });
}).listen(8443);
)js";

// Each test gets its own database, host and peer, so the peer's counts start at zero. Tests write
// channels and notices as the owner login, drive the dispatcher with times they choose, then
// compare what the database and the peer hold.
class Dispatching : public ::testing::Test {
  protected:
    // The order matters: the certificate names the host's address, so the host must exist first,
    // and the script reads its key and certificate as it starts, so both must be issued before it
    // is spawned.
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        host_.emplace();
        pki_.emplace();
        pki_->issue("peer", "IP:" + host_->address(), "20200101000000Z", "20991231235959Z");
        const auto script = pki_->path("peer.js");
        std::ofstream(script) << peer_script;
        host_->spawn(fmt::format("exec node {} {}", script, pki_->path("")));
        // Without this wait the first send could reach the port before the peer listens, and count
        // as a failed try.
        ASSERT_TRUE(pelko::testing::wait_for_listener(*host_, 8443));
        const auto device = inv::add_device(
            db_.database(), inv::add_site(db_.database(), "lab", "10.0.0.0/8"), "server");
        check_ = inv::add_check(db_.database(), device, "web");
    }

    // A webhook channel named `name` that posts to `path` on the peer.
    ChannelId channel(const std::string& name, const std::string& path) {
        // The id is made here and not by the database because the secrets are sealed with it; the
        // row must be stored under the same id and settings, or they do not open again.
        const ChannelId id = ChannelId::make();
        const std::string origin = fmt::format("https://{}:8443", host_->address());
        channels::WebhookSettings settings{origin, channels::WebhookMethod::Post, {}};
        channels::WebhookSecrets secrets;
        // The full address, path included, is a secret; the plain settings carry only its origin,
        // and the two must agree.
        secrets.url = channels::Secret(origin + path);
        const auto sealed =
            sealing::seal(*vault_, id, settings, channels::Secrets(std::move(secrets))).value();
        // Two digits a byte with the leading zero kept, as the hex form of a bytea literal needs:
        // byte 10 becomes 0a, not a.
        std::string hex;
        for (const auto b : sealed) {
            hex += fmt::format("{:02x}", b);
        }
        db_.run_sql(Login::Owner,
                    fmt::format("insert into notifications.channels (id, name, kind, settings, "
                                "secrets) values ('{}', '{}', 'webhook', '{}', '\\x{}')",
                                id.to_string(), name,
                                boost::json::serialize(channels::to_stored(settings)), hex));
        return id;
    }

    // A down notice of check web on server, due (and made) at `due`.
    OutboxId notice(ChannelId channel, Instant due) {
        // The doubled braces in the payload are the format string's escape and reach the database
        // as single ones. A due time in the past makes the row claimable at once, one in the
        // future holds it back.
        const OutboxId id = OutboxId::make();
        db_.run_sql(Login::Owner,
                    fmt::format("insert into notifications.outbox (id, channel_id, check_id, kind, "
                                "payload, created_at, next_attempt_at) values ('{}', '{}', '{}', "
                                "'down', '{{\"device\":\"server\",\"check\":\"web\"}}', {}, {})",
                                id.to_string(), channel.to_string(), check_.to_string(), sql(due),
                                sql(due)));
        return id;
    }

    // The time goes over as a number, free of time zones and text formats. Microseconds since 1970
    // are about 1.8e15 today, below 2^53, so the cast to double precision loses nothing.
    static std::string sql(Instant t) {
        return fmt::format(
            "to_timestamp({}::double precision / 1e6)",
            std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    }

    std::string query(const std::string& text) const { return db_.query_text(Login::Owner, text); }

    // attempts, seconds of the next try after t0, sent, given up.
    std::string row(OutboxId id) const {
        // "2 +360" is a row claimed twice and due again 360 seconds after t0. A row that was sent
        // or given up keeps the time its last claim set, so a single claim at t0 that succeeds
        // reads "1 +300 sent".
        return query(fmt::format(
            "select attempts || ' +' || extract(epoch from next_attempt_at - {})::bigint || "
            "case when sent_at is null then '' else ' sent' end || case when given_up_at is "
            "null then '' else ' given up' end from notifications.outbox where id = '{}'",
            sql(t0_), id.to_string()));
    }

    std::string deliveries() const {
        // A delivery without a reason reads "ok". Joining a null code gives null, which the inner
        // coalesce turns into nothing, and string_agg over no rows is null as well, which the
        // outer one turns into the empty string the tests compare with.
        return query(
            "select coalesce(string_agg(coalesce(reason, 'ok') || coalesce(' ' || code, ''), ', ' "
            "order by at, id), '') from notifications.deliveries");
    }

    std::string events() const {
        return query(
            "select coalesce(string_agg(message, ' | ' order by at), '') from events.event_log "
            "where source = 'notification'");
    }

    std::int64_t seen(const std::string& path) const {
        // Asked from inside the host over loopback, an address the peer's certificate does not
        // name, hence -k. The request for /stats is not counted itself.
        auto r = host_->run("curl -sk https://127.0.0.1:8443/stats");
        EXPECT_EQ(r.status, 0) << r.output;
        auto stats = boost::json::parse(r.output).as_object();
        // The peer adds a path on its first request, so a missing one means zero. It counts before
        // it answers, so a held request shows up too.
        auto* n = stats.if_contains(path);
        return n ? n->as_int64() : 0;
    }

    // Trusts the test authority that signed the peer's certificate; with the usual roots the sends
    // would fail in TLS.
    sender::Sender sender() const {
        return sender::Sender{vault_, egress::Egress{{}, {pki_->ca_der()}, {}}};
    }

    // Runs `body` with a dispatcher on a pool of the serving login.
    void run(
        std::function<asio::awaitable<void>(std::shared_ptr<const Dispatcher>, pg::Pool)> body) {
        // Each call connects a new pool and builds a new dispatcher, so between two ticks of a
        // test only the database and the peer remember anything.
        const std::string url = db_.runtime_url();
        const sender::Sender s = sender();
        pelko::testing::run_async(
            [&](asio::any_io_executor ex) -> asio::awaitable<void> {
                auto pool = co_await pg::Pool::connect(ex, url);
                if (!pool) {
                    // Thrown and not asserted: the ASSERT macros leave with a plain return, which
                    // a coroutine may not contain.
                    throw std::runtime_error(pg::describe(pool.error()));
                }
                // Two lanes on the test's one context: the rows go out on
                // them in turn, as on the hub's.
                auto d = std::make_shared<const Dispatcher>(
                    *pool, events::Bus(16), s, std::vector<asio::any_io_executor>{ex, ex});
                co_await body(d, *pool);
            },
            60s);
    }

    // The time is an argument, so a test can step through hours of schedule without waiting.
    void tick(Instant now) {
        run([&](std::shared_ptr<const Dispatcher> d, pg::Pool) -> asio::awaitable<void> {
            co_await d->tick(now);
        });
    }

    // Takes due rows under the dispatcher's own lease and limit but sends nothing, which leaves
    // them like rows whose sender died. If the claim fails the result is empty, and the callers'
    // size checks catch it.
    std::vector<Outbox> claim(Instant now) {
        std::vector<Outbox> out;
        run([&](std::shared_ptr<const Dispatcher>, pg::Pool pool) -> asio::awaitable<void> {
            auto r = co_await store::outbox::claim_due(pool, now, kLease, kClaimLimit);
            EXPECT_TRUE(r);
            if (r) {
                out = std::move(*r);
            }
        });
        return out;
    }

    test_support::MigratedDatabase db_;
    std::optional<NetnsHost> host_;
    std::optional<checks::probe::testing::TestPki> pki_;
    CheckId check_;
    // One vault both seals in channel() and opens in the sender, so the key's value does not
    // matter as long as it is shared.
    std::shared_ptr<const credentials::vault::Vault> vault_ = [] {
        std::array<std::uint8_t, 32> key{};
        key.fill(3);
        return credentials::vault::Vault::from_key(key);
    }();
    // Whole seconds near the database's own clock: its partitions of the
    // delivery log are made for days around it.
    Instant t0_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

// Twenty rows fall due one second apart, the oldest first in the vector, so the index of a row is
// also its place in the queue.
TEST_F(Dispatching, SendsAtMostSixteenRowsATick) {
    const ChannelId ops = channel("Ops", "/204");
    std::vector<OutboxId> rows;
    for (int i = 20; i >= 1; --i) {
        rows.push_back(notice(ops, t0_ - std::chrono::seconds(i)));
    }
    tick(t0_);
    EXPECT_EQ(seen("/204"), 16);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows 0 to 15 were claimed and sent. The rest are untouched and still due before t0: row
        // 16 was made 4 seconds before it and reads "0 +-4".
        EXPECT_EQ(row(rows[i]), i < 16 ? "1 +300 sent" : "0 +" + std::to_string(int(i) - 20)) << i;
    }
    // The first sixteen are marked sent, so this tick finds only the other four: 16 + 4 = 20.
    tick(t0_ + 1s);
    EXPECT_EQ(seen("/204"), 20);
    EXPECT_EQ(query("select count(*) from notifications.deliveries where ok"), "20");
    // With nothing due a tick claims nothing.
    tick(t0_ + 2s);
    EXPECT_EQ(seen("/204"), 20);
}

TEST_F(Dispatching, RetriesOnItsScheduleAndGivesUpWithAnEvent) {
    const OutboxId id = notice(channel("Ops", "/503"), t0_);
    events::process_log::Capture log("info");
    // Each wait counts from the tick that failed: 0 + 60, 60 + 300 = 360, 360 + 900 = 1260, 1260 +
    // 3600 = 4860. The tick at 59 comes a second early and must change nothing. The fifth failure
    // sets no new time, so the row keeps its lease, 4860 + 300 = 5160.
    const struct {
        int at;  // seconds after t0
        const char* row;
    } ticks[] = {
        {0, "1 +60"},     {59, "1 +60"},     {60, "2 +360"},
        {360, "3 +1260"}, {1260, "4 +4860"}, {4860, "5 +5160 given up"},
    };
    for (const auto& t : ticks) {
        tick(t0_ + std::chrono::seconds(t.at));
        EXPECT_EQ(row(id), t.row) << t.at;
    }
    EXPECT_EQ(seen("/503"), 5);
    EXPECT_EQ(deliveries(),
              "http_status 503, http_status 503, http_status 503, http_status 503, "
              "http_status 503");
    // One event for the whole row, written at the give-up; the four earlier failures leave only
    // delivery rows and log lines.
    EXPECT_EQ(events(),
              "Notification channel Ops gave up a Down notification for web on server after 5 "
              "tries: http_status 503.");
    int lines = 0;
    for (const auto& line : log.lines()) {
        if (line.find("a notification was not delivered") != std::string::npos) {
            ++lines;
            EXPECT_NE(line.find("\"code\":503"), std::string::npos) << line;
            EXPECT_NE(line.find("\"reason\":\"http_status\""), std::string::npos) << line;
        }
    }
    // One line for each failed try, the last one included; the early tick at 59 logs none.
    EXPECT_EQ(lines, 5);
}

TEST_F(Dispatching, DropsRowsOfChannelsGoneOrDeselected) {
    // A check with a decision state that no longer lists the channel.
    const OutboxId deselected = notice(channel("Ops", "/204"), t0_);
    db_.run_sql(Login::Owner, "insert into notifications.check_state (check_id) values ('" +
                                  check_.to_string() + "')");
    tick(t0_);
    // The claim had counted the try and set the lease before the row was dropped. A drop is quiet:
    // the end of the test finds no request, no delivery and no event.
    EXPECT_EQ(row(deselected), "1 +300 given up");

    // A channel deleted after the claim (its rows go with it).
    const ChannelId gone = channel("Gone", "/204");
    // With no state row the check no longer rules a channel out, so the second drop can only come
    // from the missing channel.
    db_.run_sql(Login::Owner, "delete from notifications.check_state");
    notice(gone, t0_);
    // Exactly one row is due: the deselected one is given up, and its lease runs to 300 seconds
    // anyway.
    auto claimed = claim(t0_ + 1s);
    ASSERT_EQ(claimed.size(), 1u);
    // A tick claims and finishes in one go, so the test claims by hand, deletes the channel in
    // between and then calls finish itself.
    db_.run_sql(Login::Owner,
                "delete from notifications.channels where id = '" + gone.to_string() + "'");
    run([&](std::shared_ptr<const Dispatcher> d, pg::Pool) -> asio::awaitable<void> {
        auto settings = std::make_shared<const InstallationSettings>(
            InstallationSettings{{21, 14, 7}, "{device}", "{check}"});
        auto r = co_await d->finish(settings, claimed.front(), t0_ + 1s);
        EXPECT_TRUE(r && r->kind == claimed::Finished::Kind::Dropped);
    });
    EXPECT_EQ(seen("/204"), 0);
    EXPECT_EQ(deliveries(), "");
    EXPECT_EQ(events(), "");
}

TEST_F(Dispatching, ASendCutShortComesBackAfterItsLease) {
    const OutboxId id = notice(channel("Ops", "/hold"), t0_);
    run([&](std::shared_ptr<const Dispatcher> d, pg::Pool) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Spawned and not awaited, so that this coroutine can watch the peer while the send hangs.
        auto ticking = runtime::spawn(ex, d->tick(t0_));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (seen("/hold") == 0 && std::chrono::steady_clock::now() < deadline) {
            // seen() blocks the thread the tick also runs on; the sleep is what gives the send its
            // turn.
            co_await runtime::sleep_for(20ms);
        }
        EXPECT_EQ(seen("/hold"), 1);
        // Aborted while the peer holds its reply, so no outcome is written. The join waits until
        // the tick has really ended, before the pool goes away with run().
        ticking.abort();
        co_await ticking.join();
    });
    // Only the claim has left a mark: one attempt, and a lease to 300 seconds.
    EXPECT_EQ(row(id), "1 +300");
    EXPECT_EQ(deliveries(), "");
    // The lease still holds at 299 seconds and is over at exactly 300.
    tick(t0_ + 299s);
    EXPECT_EQ(seen("/hold"), 1);
    tick(t0_ + 300s);
    // At least once: the peer has the notice twice.
    EXPECT_EQ(seen("/hold"), 2);
    EXPECT_EQ(row(id), "2 +600 sent");
    // The try cut short left no delivery row, so two requests at the peer stand against one row
    // here.
    EXPECT_EQ(deliveries(), "ok");
}

TEST_F(Dispatching, GivesUpAfterFiveClaimsThatLeftNoOutcome) {
    const OutboxId id = notice(channel("Ops", "/204"), t0_);
    for (int i = 0; i < 5; ++i) {
        // Each claim comes at the very end of the lease before it, at 0, 300, 600, 900 and 1200
        // seconds, and records no outcome.
        ASSERT_EQ(claim(t0_ + std::chrono::seconds(300 * i)).size(), 1u) << i;
    }
    events::process_log::Capture log("info");
    // The last lease ends at 1200 + 300 = 1500, so this tick makes a sixth claim, which explains
    // the 6 and the 1800 below. It gives up instead of sending, and so the event still speaks of 5
    // tries.
    tick(t0_ + 1500s);
    EXPECT_EQ(row(id), "6 +1800 given up");
    EXPECT_EQ(seen("/204"), 0);
    EXPECT_EQ(deliveries(), "");
    EXPECT_EQ(events(),
              "Notification channel Ops gave up a Down notification for web on server after 5 "
              "tries: the outcome of the last try was not recorded.");
    bool logged = false;
    for (const auto& line : log.lines()) {
        logged = logged || line.find("a notification ran out of tries with no outcome recorded") !=
                               std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(Dispatching, ATryPastItsLeaseWritesOnlyItsDeliveryRow) {
    const ChannelId ops = channel("Ops", "/204");
    const OutboxId id = notice(ops, t0_);
    auto first = claim(t0_);
    ASSERT_EQ(first.size(), 1u);
    // The second claim takes the row over when the first lease ends; from here on `first` is a
    // stale claim.
    ASSERT_EQ(claim(t0_ + 300s).size(), 1u);
    run([&](std::shared_ptr<const Dispatcher> d, pg::Pool) -> asio::awaitable<void> {
        Delivery late;
        late.id = DeliveryId::make();
        late.channel_id = ops;
        late.channel_name = "Ops";
        late.kind = NotificationKind::Down;
        late.at = t0_;
        late.reason = DeliveryReason::HttpStatus;
        late.code = 404;
        // A 404 is final, so from the current claim it would give the row up with an event. From
        // the stale one the delivery is still logged, but the row stays as the second claim left
        // it, two attempts and due at 600, and no event is written.
        auto r = co_await d->record(first.front(), late,
                                    Failure{DeliveryReason::HttpStatus, 404, false});
        EXPECT_TRUE(r);
    });
    EXPECT_EQ(deliveries(), "http_status 404");
    EXPECT_EQ(row(id), "2 +600");
    EXPECT_EQ(events(), "");
}

}  // namespace
}  // namespace hub::fleet::notifications::dispatch
