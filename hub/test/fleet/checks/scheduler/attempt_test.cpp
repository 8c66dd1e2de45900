/*
 * Drives attempt() and run() for due checks against a migrated test database, then compares the
 * rows, events and log lines they leave. The fixture inserts checks, with_context lends a pool and
 * a context to a coroutine, and the assertions read back through the owner login. Due rows and
 * attempts are timed from at_, so the expected due times are exact counts of seconds. Some tests
 * build their Due values by hand, while others take them from store::due through due_of, after the
 * check is in the table. The registry test also runs an HTTPS server in a network namespace and is
 * skipped without root.
 */
#include "fleet/checks/scheduler/attempt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fleet/checks/checks.hpp"
#include "fleet/checks/model.hpp"
#include "fleet/checks/probe/pki.hpp"
#include "fleet/checks/store.hpp"
#include "fleet/checks/store/sealed.hpp"
#include "fleet/events/process_log.hpp"
#include "runtime/runtime.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::scheduler::attempt {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
namespace process_log = events::process_log;
using pelko::testing::Login;
using pelko::testing::NetnsHost;

class Attempts : public ::testing::Test {
  protected:
    void SetUp() override {
        site_ = inv::add_site(db(), "lab", "10.1.0.0/16");
        // The time comes from the database's clock, cut to whole seconds. The tests cast
        // differences from at_ to bigint, so a fraction here could blur the expected counts.
        const std::int64_t now = std::stoll(db().query_text(
            Login::Owner, "select extract(epoch from date_trunc('second', now()))::bigint"));
        at_ = Instant(std::chrono::seconds(now));
        std::array<std::uint8_t, 32> key{};
        // The key's value does not matter, but sealing and opening must share it: the SNMP test
        // seals with vault_ and the context hands the same vault to the attempt.
        key.fill(3);
        vault_ = credentials::vault::Vault::from_key(key);
    }
    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }
    // Reads as the owner, so an assertion does not depend on the rights the runtime role holds at
    // that moment.
    std::string sql(std::string_view q) const { return db().query_text(Login::Owner, q); }

    // Runs `body` with a context on the test database; `rdap` stands in for
    // the hub's own RDAP client.
    template <class Body>
    void with_context(Body body, std::optional<probe::rdap::Rdap> rdap = std::nullopt) {
        // block_on returns after the coroutine has ended, so a body may capture the test's locals
        // by reference and the test may read them afterwards.
        runtime::Runtime rt({.workers = 1});
        rt.block_on([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            // A coroutine cannot use ASSERT macros, because they contain a plain return. The
            // failure is recorded instead and the body is skipped, so callers must cope with
            // results that were never filled in.
            if (!pool) {
                ADD_FAILURE() << "no pool";
                co_return;
            }
            Context made{*pool, std::nullopt,
                         Probing{vault_, targets::AddressPolicy{}, std::nullopt, {}}};
            // The client has to be set before the context is moved into a shared pointer to const,
            // after which it can no longer be changed.
            if (rdap) {
                made.rdap = *rdap;
            }
            auto context = std::make_shared<const Context>(std::move(made));
            // The body is awaited to its end before the pool closes, so its queries do not lose
            // their connections midway.
            co_await body(context, *pool);
            pool->close();
        }());
    }

    // Runs the dues one after another in a single context and returns one outcome per due in the
    // same order. Without a pool the result is empty, so check its size before indexing.
    std::vector<Attempted> attempts(std::vector<Due> dues) {
        std::vector<Attempted> out;
        with_context(
            [&](std::shared_ptr<const Context> context, pg::Pool) -> asio::awaitable<void> {
                for (std::size_t i = 0; i < dues.size(); ++i) {
                    // Each attempt gets its own second: two dues run at at_ and at_ + 1 s.
                    // Heartbeats can then be ordered by their time even when the same check is
                    // attempted twice.
                    auto one = attempt(context, dues[i], at_ + std::chrono::seconds(i));
                    out.push_back(co_await std::move(one));
                }
            });
        return out;
    }

    // An Instant counts microseconds and to_timestamp takes seconds, hence the division:
    // 1700000000 s is held as 1700000000000000 and becomes to_timestamp(1700000000000000 / 1e6).
    static std::string stamp(Instant i) {
        return "to_timestamp(" + std::to_string(i.time_since_epoch().count()) + " / 1e6)";
    }

    // A check due at the attempt time, straight into the table.
    CheckId add(DeviceId device, std::string_view name, std::string_view type,
                std::string_view config, int interval, int retry,
                std::optional<Instant> last_beat = std::nullopt) {
        const CheckId id = CheckId::make();
        // The check's own id doubles as its push token, which keeps tokens distinct between
        // checks. Other types store null.
        const std::string token = type == "push" ? "'" + id.to_string() + "'" : "null";
        // Retries are fixed at 0, so one failed probe already makes the check down. The retry
        // interval still counts, because an attempt that could not be completed comes back after
        // it.
        db().run_sql(Login::Owner,
                     fmt::format("insert into checks.checks (id, device_id, type, name, config, "
                                 "interval_seconds, retries, retry_interval_seconds, status, "
                                 "next_due_at, last_beat_at, push_token) values ('{}', '{}', "
                                 "'{}', '{}', '{}', {}, 0, {}, 'up', {}, {}, {})",
                                 id.to_string(), device.to_string(), type, name, config, interval,
                                 retry, stamp(at_), last_beat ? stamp(*last_beat) : "null", token));
        return id;
    }

    // GoogleTest constructs the fixture anew for each test, and this member with it. Queries
    // without a where clause rely on finding just the rows of their own test.
    test_support::MigratedDatabase migrated_;
    ids::SiteId site_;
    Instant at_;
    std::shared_ptr<const credentials::vault::Vault> vault_;
};

// Three dues that end without a probe. The first two still have a row in the checks table, so
// their failure is stored as a heartbeat and counts as Recorded. The third has neither check nor
// device, so there is nothing to attach a result to and the outcome is Failed.
TEST_F(Attempts, StoresTheFailureOfWhatCannotBeProbed) {
    const DeviceId nas = inv::add_device(db(), site_, "nas");
    const CheckId push = inv::add_check(db(), nas, "backup", {.type = "push"});
    const CheckId broken = inv::add_check(db(), nas, "broken", {.type = "tcp"});
    // With no retries to use up, the first failure is stored as down, which is the status the
    // expected beats name.
    db().run_sql(Login::Owner, "update checks.checks set retries = 0");
    Due silent;
    silent.id = push;
    silent.device_id = nas;
    silent.config = config::CheckConfig{config::Push{}};
    Due unreadable;  // its stored configuration did not decode
    unreadable.id = broken;
    unreadable.device_id = nas;
    Due orphan;  // its device went after the due read
    orphan.id = CheckId::make();
    orphan.device_id = DeviceId::make();
    orphan.config = config::CheckConfig{config::Push{}};
    const auto outcomes = attempts({silent, unreadable, orphan});
    // This must stop the test on a mismatch, since the lines below index the vector.
    ASSERT_EQ(outcomes.size(), 3U);
    EXPECT_TRUE(std::holds_alternative<Recorded>(outcomes[0]));
    EXPECT_TRUE(std::holds_alternative<Recorded>(outcomes[1]));
    ASSERT_TRUE(std::holds_alternative<Failed>(outcomes[2]));
    EXPECT_FALSE(std::get<Failed>(outcomes[2]).probed) << "no result was made";
    // Ordering by name makes the joined text stable: backup sorts before broken, whichever beat
    // was written first.
    EXPECT_EQ(sql("select string_agg(c.name || ' ' || h.status || ' ' || h.message, ' | ' order "
                  "by c.name) from checks.heartbeats h join checks.checks c on c.id = "
                  "h.check_id"),
              "backup down no push received | broken down the configuration is not valid");
}

// The secrets are sealed for one host while the device has another. The first attempt refuses to
// send them, removes them and logs an event; the second finds no secret and reports that instead.
// Both use the same Due, so the difference can come only from what the first attempt changed in
// the database.
TEST_F(Attempts, ClearsTheSnmpSecretsOfAMovedDeviceOnce) {
    inv::DeviceSeed seed;
    seed.host = "switch2.example";
    const DeviceId sw = inv::add_device(db(), site_, "core", seed);
    const CheckId id = CheckId::make();
    config::SnmpConfig snmp;
    snmp.oid = "1.3.6.1.2.1.1.3.0";
    snmp.timeoutMs = 1000;
    config::snmp::SnmpSecrets secrets;
    secrets.community = credentials::secret::Secret(std::string_view("public-ish"));
    // The host given here is the one the secrets were entered for. It differs from the device's
    // switch2.example, and that mismatch is what the attempt has to notice.
    auto sealed = store::sealed::seal_snmp(*vault_, id, {snmp, "switch1.example"}, secrets);
    ASSERT_TRUE(sealed.has_value());
    std::string hex;
    for (std::uint8_t b : *sealed) {
        // Two digits per byte, zero-padded, because PostgreSQL reads bytea hex in pairs: a byte of
        // 5 must become 05, not 5.
        hex += fmt::format("{:02x}", b);
    }
    db().run_sql(Login::Owner,
                 "insert into checks.checks (id, device_id, type, name, retries, config, "
                 "secrets_sealed) values ('" +
                     id.to_string() + "', '" + sw.to_string() +
                     "', 'snmp', 'uptime', 0, '{\"port\": 161, \"version\": \"V2C\", \"oid\": "
                     "\"1.3.6.1.2.1.1.3.0\", \"timeoutMs\": 1000}', '\\x" +
                     hex + "')");
    Due due;
    due.id = id;
    due.device_id = sw;
    due.config = config::CheckConfig{snmp};
    attempts({due, due});
    // Ordering by time works because the helper attempts the second due one second after the
    // first.
    EXPECT_EQ(sql("select string_agg(message, ' | ' order by at) from checks.heartbeats"),
              "the device host changed after the SNMP secrets were entered, so they are not "
              "sent: enter the community or the v3 passwords again | a secret of the "
              "configuration is missing");
    EXPECT_EQ(sql("select (secrets_sealed is null)::text from checks.checks"), "true");
    // All events are joined, so a second warning would show up after a separator and break the
    // match. This is what proves the removal is reported once.
    EXPECT_EQ(sql("select string_agg(severity || ' ' || message, ' | ') from events.event_log"),
              "warning Check uptime on core stopped: the device host changed after its SNMP "
              "secrets were entered, so the hub removed them and sends nothing. Enter the "
              "community or the v3 passwords again");
}

// The due check of `id` as the scheduler reads it at `at`.
asio::awaitable<std::optional<Due>> due_of(pg::Pool pool, CheckId id, Instant at) {
    auto due = co_await store::due(pool, at, 256);
    if (due) {
        // Several checks of a test can be due at the same instant, so the wanted one is searched
        // for by id rather than taken from the front.
        for (Due& d : *due) {
            if (d.id == id) {
                co_return std::move(d);
            }
        }
    }
    // A failed read and a check that is not due both end here. The caller gets an empty optional
    // and must test it before use.
    ADD_FAILURE() << "not read as due: " << id.to_string();
    co_return std::nullopt;
}

// Takes away one database right per case so that the attempt fails partway, then checks when run()
// makes the check due again, which heartbeat is stored and whether one warning names the check.
TEST_F(Attempts, AFailedAttemptComesBackAtItsRetryTime) {
    using namespace std::chrono_literals;
    const DeviceId nas = inv::add_device(db(), site_, "nas");
    inv::DeviceSeed flagged;
    // The flag on the device is enough to know it is in maintenance. Its attempt therefore
    // succeeds without the windows, stores a maintenance beat and follows the normal interval.
    flagged.maintenance = true;
    const DeviceId lab = inv::add_device(db(), site_, "lab-pc", flagged);
    const std::string expiry = R"({"domain": "example.test", "warnDays": 30, "timeoutMs": 2000})";
    const char* windows = "select on maintenance.windows";
    const char* devices = "select on devices.devices";
    const struct {
        const char* label;
        // The rows are inserted while the table is built, so the checks of all cases are already
        // due at at_ when the first case runs.
        CheckId check;
        const char* revoked;            // the right the attempt finds missing
        bool moved;                     // another writer moved the due time after the due read
        // A push check that fails returns after its 30 s retry interval. A domain expiry check
        // that did probe waits its whole interval of 86400 s. One that could not probe is timed
        // from its last beat: four hours ago leaves 86400 - 14400 = 72000 s.
        std::chrono::seconds next_due;  // after the attempt time
        const char* beats;
        const char* warning;  // the WARN line naming the check, or none
    } cases[] = {
        {"windows unreadable", add(nas, "backup", "push", "{}", 60, 30), windows, false, 30s, "",
         "the maintenance windows cannot be read"},
        {"a device in maintenance is covered without its windows",
         add(lab, "backup", "push", "{}", 60, 30), windows, false, 60s,
         "maintenance no push received", nullptr},
        {"a domain expiry check that probed",
         add(nas, "domain", "domain_expiry", expiry, 86400, 600), windows, false, 86400s, "",
         "the maintenance windows cannot be read"},
        {"a domain expiry check that could not probe",
         add(nas, "domain-2", "domain_expiry", expiry, 86400, 600, at_ - 4h), devices, false,
         86400s - 4h, "", "the device of a due check cannot be read"},
        {"a due time moved meanwhile stays", add(nas, "backup-2", "push", "{}", 60, 30), windows,
         true, 0s, "", "the maintenance windows cannot be read"},
    };
    // A registry the address policy refuses: the lookup ends undecided at once.
    const probe::rdap::Rdap refused(probe::rdap::egress::Egress{},
                                    url::parse("https://127.0.0.1:9/dns.json").value());
    for (const auto& c : cases) {
        process_log::Capture log("warn");
        // The right is already gone when the due check is read below, so that read must work
        // without it and the failure falls in the attempt itself.
        db().run_sql(Login::Owner, fmt::format("revoke {} from pelko_runtime", c.revoked));
        with_context(
            [&](std::shared_ptr<const Context> context, pg::Pool pool) -> asio::awaitable<void> {
                auto due = co_await due_of(pool, c.check, at_);
                if (!due) {
                    co_return;
                }
                if (c.moved) {
                    // Makes the Due one second older than the row, as if the row had been moved
                    // after the read. run() must then leave the row at at_, which is the expected
                    // offset of 0 s.
                    due->next_due_at = at_ - std::chrono::seconds(1);
                }
                auto running = run(context, *due, at_);
                co_await std::move(running);
            },
            refused);
        // Restored at the end of each case, so that the next one lacks just the right it names.
        db().run_sql(Login::Owner, fmt::format("grant {} to pelko_runtime", c.revoked));
        const std::string id = c.check.to_string();
        EXPECT_EQ(sql("select extract(epoch from next_due_at - " + stamp(at_) +
                      ")::bigint::text from checks.checks where id = '" + id + "'"),
                  std::to_string(c.next_due.count()))
            << c.label;
        // string_agg over no rows gives null, and coalesce turns that into the empty text used by
        // cases that store no beat.
        EXPECT_EQ(sql("select coalesce(string_agg(status || ' ' || message, ' | '), '') from "
                      "checks.heartbeats where check_id = '" +
                      id + "'"),
                  c.beats)
            << c.label;
        std::vector<std::string> warned;
        // Other lines at this level may be captured too, so only those containing the check's id
        // are counted.
        for (const std::string& line : log.lines()) {
            if (line.find(id) != std::string::npos) {
                warned.push_back(line);
            }
        }
        if (c.warning) {
            ASSERT_EQ(warned.size(), 1U) << c.label;
            EXPECT_NE(warned[0].find(c.warning), std::string::npos) << c.label << ": " << warned[0];
        } else {
            // GoogleTest evaluates the streamed message only when the expectation fails, so
            // warned[0] is not touched while the vector is empty.
            EXPECT_TRUE(warned.empty()) << c.label << ": " << warned[0];
        }
    }
}

// A registry and its bootstrap file, which names it as registry.test.
constexpr const char* registry_script = R"js(
const https = require('https'), fs = require('fs');
const [cert, key] = process.argv.slice(2);
let fetches = 0;
const record = events => JSON.stringify({objectClassName: 'domain', events});
https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)}, (req, res) => {
  const p = new URL(req.url, 'https://x').pathname;
  if (p === '/dns.json') {
    fetches++;
    res.writeHead(200);
    return res.end(JSON.stringify({services: [[['test'], ['https://registry.test:8443/rdap/']]]}));
  }
  if (p === '/fetches') { res.writeHead(200); return res.end(String(fetches)); }
  if (p === '/rdap/domain/warn.test') {
    res.writeHead(200, {'content-type': 'application/rdap+json'});
    const expires = new Date(Date.now() + 21 * 86400e3).toISOString();
    return res.end(record([{eventAction: 'expiration', eventDate: expires}]));
  }
  if (p === '/rdap/domain/nodate.test') { res.writeHead(200); return res.end(record([])); }
  if (p === '/rdap/domain/slow.test') return;  // never answers
  res.writeHead(404);
  res.end();
}).listen(8443);
)js";

// Runs domain expiry attempts against a local registry and checks the beat, status, failure count,
// kept date and next due time of each. One context serves all the lookups, which lets the test
// prove that the bootstrap file is fetched once.
TEST_F(Attempts, AsksTheRegistryOfADomainAndKeepsItsDate) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost host;
    probe::testing::TestPki pki;
    // The certificate has to carry registry.test, since the client connects by that name and not
    // by address. The wide validity range keeps the test independent of the current date.
    pki.issue("registry", "IP:" + host.address() + ",DNS:registry.test", "20200101000000Z",
              "20991231235959Z");
    const auto script = pki.path("registry.js");
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before node opens it.
    std::ofstream(script) << registry_script;
    host.spawn(fmt::format("exec node {} {} {}", script, pki.path("registry.pem"),
                           pki.path("registry.key")));
    // Node needs a moment to start listening; without the wait the first lookup could be refused.
    ASSERT_TRUE(pelko::testing::wait_for_listener(host, 8443));
    probe::rdap::egress::Egress egress{targets::AddressPolicy{}, {pki.ca_der()}, {}};
    // The name is mapped to the namespace's address by hand, because .test is reserved and does
    // not resolve in public DNS.
    egress.names = {{"registry.test", {scalars::parse_ip(host.address()).value()}}};
    const probe::rdap::Rdap registry(egress,
                                     url::parse("https://registry.test:8443/dns.json").value());

    const DeviceId web = inv::add_device(db(), site_, "web");
    const auto config = [](std::string_view domain, int warn, int timeout) {
        // Doubled braces are fmt's escape for literal ones, so the result is a plain JSON object.
        return fmt::format(R"({{"domain": "{}", "warnDays": {}, "timeoutMs": {}}})", domain, warn,
                           timeout);
    };
    const std::string not_found =
        "the registry does not know this domain: check that it is the registered domain, such "
        "as example.net rather than www.example.net";
    const struct {
        CheckId check;
        // The server compares paths exactly and knows only warn.test, so the case written
        // WARN.Test passes only if the lookup lowers the name first.
        const char* domain;
        // The text for an up check ends in a space: the separator stays while the missing or empty
        // message adds nothing.
        std::string beat;   // status and message
        // Only the down result raises the failure count. Degraded and unknown results leave it at
        // 0.
        const char* state;  // the check's status and failure count
        // The server dates warn.test 21 days after the request. That is inside a warning span of
        // 30 days, so the check is degraded, but outside one of 7, so it is up.
        std::optional<std::int32_t> days_left;
    } cases[] = {
        {add(web, "a", "domain_expiry", config("warn.test", 30, 5000), 3600, 60), "warn.test",
         "degraded the domain registration expires within its warning days", "degraded 0", 21},
        {add(web, "b", "domain_expiry", config("WARN.Test", 7, 5000), 3600, 60), "WARN.Test", "up ",
         "up 0", 21},
        {add(web, "c", "domain_expiry", config("gone.test", 30, 5000), 3600, 60), "gone.test",
         "down " + not_found, "down 1", std::nullopt},
        // The date the registry gave last stays when it gives none.
        {add(web, "d", "domain_expiry", config("nodate.test", 30, 5000), 3600, 60), "nodate.test",
         "unknown the RDAP reply gives no expiry date", "unknown 0", 100},
        {add(web, "e", "domain_expiry", config("slow.test", 30, 500), 3600, 60), "slow.test",
         "unknown the check timed out", "unknown 0", std::nullopt},
    };
    // Gives check d a known date before its attempt. The reply without a date must leave it alone,
    // so 100 days remain.
    db().run_sql(Login::Owner, "update checks.checks set domain_not_after = " +
                                   stamp(at_ + std::chrono::days(100)) + " where name = 'd'");
    std::string fetches;
    with_context(
        [&](std::shared_ptr<const Context> context, pg::Pool pool) -> asio::awaitable<void> {
            for (const auto& c : cases) {
                auto due = co_await due_of(pool, c.check, at_);
                if (!due) {
                    co_return;
                }
                auto one = attempt(context, *due, at_);
                const Attempted outcome = co_await std::move(one);
                EXPECT_TRUE(std::holds_alternative<Recorded>(outcome)) << c.domain;
                auto check = co_await checks::get(pool, c.check);
                if (!check) {
                    ADD_FAILURE() << c.domain;
                    // Goes on with the next case, so one unreadable check does not hide the
                    // results of the others.
                    continue;
                }
                const model::Instant now = at_;
                EXPECT_EQ(model::domain_days_left(*check, now), c.days_left) << c.domain;
            }
            // The server counts only requests for /dns.json, so asking for the counter does not
            // change it.
            auto counted =
                co_await egress.get(url::parse("https://registry.test:8443/fetches").value(), 16);
            fetches = counted.value_or("unreadable");
        },
        registry);
    EXPECT_EQ(fetches, "1") << "every attempt shares the context's bootstrap file";
    for (const auto& c : cases) {
        const std::string id = c.check.to_string();
        EXPECT_EQ(sql("select string_agg(status || ' ' || coalesce(message, ''), ' | ') from "
                      "checks.heartbeats where check_id = '" +
                      id + "'"),
                  c.beat)
            << c.domain;
        EXPECT_EQ(
            sql("select status || ' ' || failures from checks.checks where id = '" + id + "'"),
            c.state)
            << c.domain;
        EXPECT_EQ(sql("select extract(epoch from next_due_at - " + stamp(at_) +
                      ")::bigint::text from checks.checks where id = '" + id + "'"),
                  "3600")
            << c.domain << ": back after its interval, never retried";
    }
}

}  // namespace
}  // namespace hub::fleet::checks::scheduler::attempt
