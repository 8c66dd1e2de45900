/*
 * Tests the repair that turns a ping check which never answered into a TCP check on a port that
 * does. A table test covers the naming rule without a database. The fixture then prepares a down
 * ping check, runs the repair in a fresh context and compares the check row, the audit log and the
 * event log. The successful case needs root for a network namespace, while the others use an
 * address where nothing answers.
 */
#include "fleet/checks/scheduler/repair.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fleet/checks/scheduler/attempt.hpp"
#include "runtime/runtime.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::scheduler::repair {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using pelko::testing::NetnsHost;

// The table fixes the order of the fallbacks: the plain name if it is free, then one with the port
// or the old name added, then a number counting up from 2 until the name is unused.
TEST(RepairRule, NamesTheNewCheckWithoutTakingAnotherChecksName) {
    // Longer than the 200 characters a name may have. The prefix takes 14, so 186 of the 300
    // remain and the closing bracket is lost. When a number is needed the base is cut to 198, so
    // that the added " 2" still fits.
    const std::string long_name(300, 'x');
    struct Case {
        std::uint16_t port;
        // May point into long_name, which therefore has to stay alive and unchanged while the
        // cases are used.
        const char* old_name;
        std::vector<std::string> others;
        std::string expected;
    } cases[] = {
        {22, "Ping", {}, "SSH port"},
        {2222, "Ping", {"SSH port"}, "SSH port 2222"},
        {22, "Reachability", {"SSH port"}, "SSH port (was Reachability)"},
        {22,
         "Reachability",
         {"SSH port", "SSH port (was Reachability)"},
         "SSH port (was Reachability) 2"},
        {22,
         "Reachability",
         {"SSH port", "SSH port (was Reachability)", "SSH port (was Reachability) 2"},
         "SSH port (was Reachability) 3"},
        {22, long_name.c_str(), {"SSH port"}, ("SSH port (was " + long_name).substr(0, 200)},
        {22,
         long_name.c_str(),
         {"SSH port", ("SSH port (was " + long_name).substr(0, 200)},
         ("SSH port (was " + long_name).substr(0, 198) + " 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rule::repaired_name(c.port, c.old_name, c.others), c.expected) << c.old_name;
    }
    EXPECT_EQ(rule::repaired_message("nas", 22),
              "Ping never answered on nas; SSH port 22 does, so its check now uses TCP 22.");
}

class Repair : public ::testing::Test {
  protected:
    void SetUp() override {
        site_ = inv::add_site(db(), "lab", "10.1.0.0/16");
        const std::int64_t now = std::stoll(db().query_text(
            Login::Owner, "select extract(epoch from date_trunc('second', now()))::bigint"));
        at_ = Instant(std::chrono::seconds(now));
    }
    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }
    std::string sql(std::string_view q) const { return db().query_text(Login::Owner, q); }

    // A ping check that never answered and is down past its retries.
    Due down_ping(DeviceId device) {
        const CheckId id = inv::add_check(db(), device, "Reachability", {.status = "down"});
        // Four failures against three retries put the check past its retries by one. It has no
        // uptime history either, which is what makes it count as never having answered.
        db().run_sql(Login::Owner,
                     "update checks.checks set failures = 4, retries = 3, config = "
                     "'{\"timeoutMs\": 2000, \"ipVersion\": \"V4\"}' where id = '" +
                         id.to_string() + "'");
        // The same Due can be passed to several repairs: tests change the row in between or let
        // the first repair mark it, and run() has to go by the database.
        Due due;
        due.id = id;
        due.device_id = device;
        due.config = config::CheckConfig{config::Icmp{}};
        return due;
    }

    void repair(Due due) {
        runtime::Runtime rt({.workers = 1});
        rt.block_on([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            if (!pool) {
                ADD_FAILURE() << "no pool";
                co_return;
            }
            // The vault is null because the ping and TCP checks used here hold no sealed secrets.
            auto context = std::make_shared<const attempt::Context>(attempt::Context{
                *pool, std::nullopt,
                attempt::Probing{nullptr, targets::AddressPolicy{}, std::nullopt, {}}});
            auto repairing = run(context, due, at_, false);
            co_await std::move(repairing);
            pool->close();
        }());
    }

    test_support::MigratedDatabase migrated_;
    ids::SiteId site_;
    Instant at_;
};

TEST_F(Repair, SwitchesANeverAnsweringPingCheckToTheAnsweringSshPort) {
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost host;
    // Silences ping in the namespace while TCP keeps working, which is the situation the repair
    // exists for.
    host.run("sysctl -qw net.ipv4.icmp_echo_ignore_all=1");
    // The server closes each connection as soon as it is accepted, so an accepted connection alone
    // must count as an answer.
    host.spawn("exec node -e \"require('net').createServer(s => s.end()).listen(22, '0.0.0.0')\"");
    ASSERT_TRUE(pelko::testing::wait_for_listener(host, 22));
    inv::DeviceSeed seed;
    seed.host = host.address();
    const DeviceId nas = inv::add_device(db(), site_, "nas", seed);
    // Occupies the plain name on the same device, which forces the repaired check to take "SSH
    // port (was Reachability)".
    inv::add_check(db(), nas, "SSH port", {.type = "tcp"});
    const Due due = down_ping(nas);
    repair(due);
    // The configuration is replaced, not merged: ipVersion is gone and the timeout is 5000 instead
    // of 2000. Status and failures start afresh, and a due time equal to the repair time lets the
    // new check run at once.
    EXPECT_EQ(sql("select type || ' ' || config::text || ' ' || name || ' ' || status || ' ' || "
                  "failures || ' ' || (next_due_at = repair_tried_at)::text from checks.checks "
                  "where id = '" +
                  due.id.to_string() + "'"),
              "tcp {\"port\": 22, \"timeoutMs\": 5000} SSH port (was Reachability) unknown 0 true");
    // The change is audited like any other update, but with the hub named as its author and the
    // loopback address as the client.
    EXPECT_EQ(sql("select action || ' ' || target_type || ' ' || host(client_addr) || ' ' || "
                  "(change -> 'repairedBy')::text || ' ' || (change -> 'after' ->> 'type') from "
                  "events.audit_log"),
              "update check 127.0.0.1 \"hub\" tcp");
    EXPECT_EQ(sql("select severity || ' ' || message from events.event_log"),
              "info Ping never answered on nas; SSH port 22 does, so its check now uses TCP 22.");
}

TEST_F(Repair, GivesUpOnceWhenNoPortAnswers) {
    inv::DeviceSeed seed;
    // An address from a range reserved for documentation, so no real host should answer there.
    seed.host = "192.0.2.1";
    seed.ssh_enabled = false;
    const DeviceId nas = inv::add_device(db(), site_, "nas", seed);
    const Due due = down_ping(nas);
    repair(due);
    // Repeats the repair with the same Due. The mark left in repair_tried_at by the first one has
    // to stop it, otherwise a second warning would be joined to the text below.
    repair(due);
    EXPECT_EQ(sql("select type || ' ' || status || ' ' || (repair_tried_at is not null)::text "
                  "from checks.checks"),
              "icmp down true");
    EXPECT_EQ(sql("select string_agg(severity || ' ' || message, ' | ') from events.event_log"),
              "warning Ping never answered on nas, and no connection port answers either.")
        << "a tried check is not tried again";
    // Giving up marks the row but leaves the check's settings as they were, so nothing is audited.
    EXPECT_EQ(sql("select count(*) from events.audit_log"), "0");
}

// Tests the two conditions one at a time, so that each has to stop the repair without help from
// the other.
TEST_F(Repair, LeavesACheckThatAnsweredOnceOrIsStillRetrying) {
    inv::DeviceSeed seed;
    seed.host = "192.0.2.1";
    seed.ssh_enabled = false;
    const DeviceId nas = inv::add_device(db(), site_, "nas", seed);
    const Due answered = down_ping(nas);
    // One hour of history is enough to show the check has answered before, although its failures
    // are past the retries.
    inv::add_bucket(db(), "hour", answered.id, "2026-01-01 10:00:00+00", 0, 0, 1);
    repair(answered);
    // Removes the history and lowers the failures to 3, equal to the retries. Now only the
    // unfinished retrying can hold the repair back.
    db().run_sql(Login::Owner,
                 "delete from checks.uptime_hour; update checks.checks set "
                 "failures = 3");
    repair(answered);
    // A skipped check must stay unmarked, or it could not be repaired later once it does qualify.
    EXPECT_EQ(sql("select (repair_tried_at is null)::text from checks.checks"), "true");
    EXPECT_EQ(sql("select count(*) from events.event_log"), "0");
}

}  // namespace
}  // namespace hub::fleet::checks::scheduler::repair
