/*
 * Checks which warnings a VPN picture gives rise to and that each is stored once. The first tests
 * touch no database: they build nodes by hand, hold the time at kNow and compare what expiry() and
 * due() return. The fixture tests pass such warnings to write_warnings, with a new pool for each
 * write, and then count rows as the owner. Counting both vpn.warnings and events.event_log shows
 * that a warning and its event are stored together or not at all.
 */
#include "fleet/vpn/warnings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

#include "scalars.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::vpn::warnings {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using model::KeyState;
using model::Role;
using model::VpnNode;
using pelko::testing::Login;

const Instant kNow = *scalars::read_date_time("2026-01-10T12:00:00Z");
constexpr auto kDay = 24h;

// A node starts out as known to Pelko, so a test that wants the warning about an outside node has
// to clear in_pelko.
VpnNode node(std::string key, std::string name, Role role = Role::Client) {
    VpnNode n;
    n.key = std::move(key);
    n.name = std::move(name);
    n.role = role;
    n.address = *scalars::parse_ip("100.64.0.9");
    n.in_pelko = true;
    return n;
}

// The state follows the time left: zero already counts as expired, which the 0s case below relies
// on.
VpnNode expiring(std::chrono::system_clock::duration left) {
    VpnNode n = node("nodekey:e", "laptop");
    n.key_expiry = kNow + left;
    n.key_state = left <= 0s ? KeyState::Expired : KeyState::Expiring;
    return n;
}

TEST(Warnings, ExpiryStagesAndTheirMessages) {
    // The stage limits are inclusive: exactly 30 days gives Expiry30 and one second more gives
    // nothing. Days are rounded up, so 7 days and 1 second reads "8 days", while the date is that
    // of the expiry itself, 2026-01-17. Expired keys stay in the Expiry1 stage with another
    // wording.
    struct Case {
        std::chrono::system_clock::duration left;
        std::optional<WarningKind> kind;
        std::string message;
    } cases[] = {
        {30 * kDay, WarningKind::Expiry30, "VPN key of laptop expires in 30 days, on 2026-02-09"},
        {30 * kDay + 1s, std::nullopt, ""},
        {7 * kDay + 1s, WarningKind::Expiry14,
         "VPN key of laptop expires in 8 days, on 2026-01-17"},
        {7 * kDay, WarningKind::Expiry7, "VPN key of laptop expires in 7 days, on 2026-01-17"},
        {kDay, WarningKind::Expiry1, "VPN key of laptop expires in 1 days, on 2026-01-11"},
        {-kDay, WarningKind::Expiry1, "VPN key of laptop expired on 2026-01-09"},
        {0s, WarningKind::Expiry1, "VPN key of laptop expired on 2026-01-10"},
    };
    for (const auto& c : cases) {
        auto w = expiry(expiring(c.left), kNow);
        // Stops the test on a mismatch, so that c.kind is known to hold a value wherever w does.
        ASSERT_EQ(w.has_value(), c.kind.has_value()) << c.message;
        if (w) {
            EXPECT_EQ(w->kind, *c.kind);
            EXPECT_EQ(w->message, c.message);
            EXPECT_EQ(w->severity, *c.kind == WarningKind::Expiry1 ? events::Severity::Error
                                                                   : events::Severity::Warning);
            EXPECT_EQ(w->key_expiry, kNow + c.left);
        }
    }
}

TEST(Warnings, DueVisitsTheHubThenTheNodesAndSkipsUnstorableKeys) {
    model::Picture p;
    p.hub = node("nodekey:hub", "hub", Role::Hub);
    p.hub.in_pelko = false;  // no "tag:hub" and no device
    // This node is in Pelko and its key ends in one day, yet the list below has just the tag
    // warning for it and no "expires in 1 days".
    VpnNode tagged_node = node("nodekey:t", "tagged", Role::Agent);
    tagged_node.key_state = KeyState::TaggedWithExpiry;
    tagged_node.key_expiry = kNow + kDay;
    VpnNode client = node("nodekey:c", "phone");
    client.in_pelko = false;
    VpnNode router = node("nodekey:r", "edge", Role::Router);
    router.in_pelko = false;
    // The foreign node is outside Pelko like the phone, but its key starts with "mkey:" instead of
    // "nodekey:", and no message is expected for it.
    VpnNode foreign = node("mkey:x", "odd");
    foreign.in_pelko = false;
    p.nodes = {tagged_node, client, router, foreign};
    auto due_now = due(p, kNow);
    std::vector<std::string> messages;
    for (const auto& w : due_now) {
        messages.push_back(w.message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "VPN node hub (100.64.0.9) is not in Pelko",
                  "VPN node tagged has a tag and a key expiry; tagged keys must not expire",
                  "VPN node phone (100.64.0.9) is not in Pelko",
                  "VPN router edge (100.64.0.9) serves no Pelko site"}));
    EXPECT_FALSE(due_now[1].key_expiry);
}

class WarningWrite : public ::testing::Test {
  protected:
    // Each call opens a new pool and closes it after the body. The lambda is a coroutine, where
    // the plain return inside ASSERT_TRUE does not compile, hence the coroutine form of the
    // assertion.
    template <class Body>
    void with_pool(Body body) {
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }
    // out starts as success, so a failed connection shows up through the assertion in with_pool
    // and not in the returned value.
    std::expected<void, Error> write(std::vector<Warning> w) {
        std::expected<void, Error> out;
        with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
            out = co_await write_warnings(pool, events::Bus(16), w, kNow);
        });
        return out;
    }
    std::string count(const char* table) {
        return db_.query_text(
            Login::Owner,
            std::string("select count(*) from ") + table +
                (std::string(table) == "events.event_log" ? " where source = 'vpn'" : ""));
    }
    // Five different keys make five separate warnings. Dereferencing outside(n) relies on in_pelko
    // being false.
    std::vector<Warning> five() {
        std::vector<Warning> out;
        for (int i = 0; i < 5; ++i) {
            VpnNode n = node("nodekey:" + std::to_string(i), "n" + std::to_string(i));
            n.in_pelko = false;
            out.push_back(*outside(n));
        }
        return out;
    }

    test_support::MigratedDatabase db_;
};

TEST_F(WarningWrite, EachWarningIsWrittenOnceAcrossReadsAndRestarts) {
    auto warnings = five();
    warnings.push_back(*expiry(expiring(3 * kDay), kNow));
    ASSERT_TRUE(write(warnings));
    EXPECT_EQ(count("vpn.warnings"), "6");
    EXPECT_EQ(count("events.event_log"), "6");
    ASSERT_TRUE(write(warnings));  // a new pool, as after a restart
    EXPECT_EQ(count("events.event_log"), "6");
    // A renewed key has a new expiry: its stages start again.
    auto renewed = expiring(3 * kDay + 1h);
    ASSERT_TRUE(write({*expiry(renewed, kNow)}));
    EXPECT_EQ(count("events.event_log"), "7");
    // A renewed key with 3 days and 1 hour left reads "4 days", so in message order the first
    // warning, with "3 days", comes before it.
    EXPECT_EQ(db_.query_text(Login::Owner,
                             "select message from events.event_log where source = 'vpn' and "
                             "severity = 'warning' order by message limit 1"),
              "VPN key of laptop expires in 3 days, on 2026-01-13");
}

TEST_F(WarningWrite, AFailedEventLeavesNoRowAndTheNextReadWritesAll) {
    // The trigger raises an error on the third event inserted. It counts with a sequence because
    // nextval is not undone by a rollback: the retry below draws 4 to 8 and gets through. The
    // runtime role needs the grant since the function runs with the rights of whoever inserts.
    db_.run_sql(Login::Owner,
                "create sequence public.vpn_test_events;"
                "grant usage on sequence public.vpn_test_events to pelko_runtime;"
                "create function public.vpn_test_third() returns trigger language plpgsql as $$ "
                "begin if nextval('public.vpn_test_events') = 3 then raise exception 'third'; "
                "end if; return new; end $$;"
                "create trigger vpn_test_third before insert on events.event_log for each row "
                "execute function public.vpn_test_third()");
    auto failed = write(five());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::Kind::Events);
    // Two events had passed the trigger before the third failed, so zero rows in both tables show
    // that the whole batch was rolled back.
    EXPECT_EQ(count("vpn.warnings"), "0");
    EXPECT_EQ(count("events.event_log"), "0");
    ASSERT_TRUE(write(five()));
    EXPECT_EQ(count("vpn.warnings"), "5");
    EXPECT_EQ(count("events.event_log"), "5");
}

}  // namespace
}  // namespace hub::fleet::vpn::warnings
