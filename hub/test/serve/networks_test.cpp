/*
 * Checks how a setting's list of networks ends up as rows in access.permitted_networks, and how a
 * second claim on the same database is refused. Each test works on a migrated database of its own:
 * the text is parsed, applied through a pool opened with the runtime URL, and the table is then
 * read back as the owner login and compared as one string. Errors travel as text too, so an empty
 * string from the sync means success. The last test skips that helper and holds two pools open
 * together, because a claim has to be still held when the next one is tried.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "pg/pool.hpp"
#include "serve/serve.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::serve {
namespace {

namespace asio = boost::asio;
using test_support::Login;

// A list that does not parse fails the test without stopping it, and the caller goes on with no
// networks.
std::vector<config::Network> parse(const std::string& list) {
    if (list.empty()) {
        return {};
    }
    auto n = config::networks("PELKO_PERMITTED_NETWORKS", list);
    EXPECT_TRUE(n.has_value()) << list;
    return n.value_or(std::vector<config::Network>{});
}

// Runs the sync as the serving login; the StartError text, or empty.
std::string permit(const test_support::MigratedDatabase& db, const std::string& list) {
    const auto networks = parse(list);
    return pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        auto pool = co_await pg::Pool::connect(ex, db.runtime_url());
        // A failed connection comes back as non-empty text, so it can't pass for the success that
        // callers compare with "".
        if (!pool) {
            co_return "no pool: " + pg::describe(pool.error());
        }
        auto done = co_await permit_networks(*pool, networks);
        co_return done ? std::string() : to_string(done.error());
    });
}

// Sorting by cidr makes the string independent of insertion order, and coalesce turns the null
// that string_agg gives for an empty table into ''.
std::string rows(const test_support::MigratedDatabase& db) {
    return db.query_text(Login::Owner,
                         "select coalesce(string_agg(cidr::text || '=' || label, ',' order by "
                         "cidr), '') from access.permitted_networks");
}

constexpr std::string_view refusal =
    "PELKO_PERMITTED_NETWORKS may not name a network inside 172.16.0.0/12: those are container "
    "and proxy addresses, never clients.";

TEST(PermittedNetworks, StoresTheSettingCanonicallyAndOnce) {
    struct Case {
        const char* setting;
        std::string stored;
    };
    const Case cases[] = {
        {"10.0.0.1/8", "10.0.0.0/8=PELKO_PERMITTED_NETWORKS"},
        {"10.0.0.0/8, 10.0.0.0/8", "10.0.0.0/8=PELKO_PERMITTED_NETWORKS"},
        {"::ffff:10.1.2.3/104", "10.0.0.0/8=PELKO_PERMITTED_NETWORKS"},
        {"fd00::1/8,192.168.1.7/24",
         "192.168.1.0/24=PELKO_PERMITTED_NETWORKS,fd00::/8=PELKO_PERMITTED_NETWORKS"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        test_support::MigratedDatabase db;
        EXPECT_EQ(permit(db, c.setting), "");
        EXPECT_EQ(rows(db), c.stored);
        // The same setting again changes nothing.
        EXPECT_EQ(permit(db, c.setting), "");
        EXPECT_EQ(rows(db), c.stored);
    }
}

TEST(PermittedNetworks, RefusesContainerNetworksBeforeWriting) {
    for (const char* setting :
         {"172.20.0.0/16", "10.0.0.0/8,::ffff:172.16.0.0/108", "172.31.255.1/32"}) {
        SCOPED_TRACE(setting);
        test_support::MigratedDatabase db;
        // This earlier row must survive the refusal; a sync that deleted or inserted before
        // checking would change it.
        ASSERT_EQ(permit(db, "100.64.0.0/10"), "");
        EXPECT_EQ(permit(db, setting), refusal);
        EXPECT_EQ(rows(db), "100.64.0.0/10=PELKO_PERMITTED_NETWORKS");
    }
    // A network that only overlaps the range is a client network.
    test_support::MigratedDatabase db;
    EXPECT_EQ(permit(db, "172.0.0.0/8"), "");
}

TEST(PermittedNetworks, TouchesOnlyItsOwnLabel) {
    test_support::MigratedDatabase db;
    db.run_sql(Login::Owner,
               "insert into access.permitted_networks (id, cidr, label) values "
               "(gen_random_uuid(), '192.168.0.0/16', 'office')");
    ASSERT_EQ(permit(db, "10.0.0.0/8,192.168.0.0/16"), "");
    EXPECT_EQ(rows(db), "10.0.0.0/8=PELKO_PERMITTED_NETWORKS,192.168.0.0/16=office");
    ASSERT_EQ(permit(db, "192.168.0.0/16"), "");
    EXPECT_EQ(rows(db), "192.168.0.0/16=office");
    ASSERT_EQ(permit(db, ""), "");
    EXPECT_EQ(rows(db), "192.168.0.0/16=office");
}

// The claim is the connection's that holds it: while it is held every other
// claim is refused, whatever its networks, and the networks stay.
TEST(PermittedNetworks, OneHubAtATimeClaimsTheDatabase) {
    test_support::MigratedDatabase db;
    ASSERT_EQ(permit(db, "127.0.0.0/8"), "");
    pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto first = co_await pg::Pool::connect(ex, db.runtime_url());
        auto second = co_await pg::Pool::connect(ex, db.runtime_url());
        if (!first || !second) {
            ADD_FAILURE() << "no pool";
            co_return;
        }
        const auto theirs = parse("10.250.50.1/24");
        // The result stays in scope to the end of the coroutine, so the claim is still held during
        // every later attempt.
        auto held = co_await claim_database(*first, parse("127.0.0.0/8"));
        EXPECT_TRUE(held.has_value());
        // Different networks, the same networks and none at all.
        const std::vector<std::string> lists = {"10.250.50.1/24", "127.0.0.0/8", ""};
        for (const auto& list : lists) {
            SCOPED_TRACE(list);
            const auto networks = parse(list);
            auto refused = co_await claim_database(*second, networks);
            if (refused) {
                ADD_FAILURE() << "a second claim was taken";
                continue;
            }
            EXPECT_EQ(to_string(refused.error()),
                      "another hub serves this database: the networks it permits (127.0.0.0/8) "
                      "are kept there under PELKO_PERMITTED_NETWORKS, and this hub's (" +
                          (list.empty()            ? std::string("none")
                           : list == "127.0.0.0/8" ? list
                                                   : "10.250.50.0/24") +
                          ") would take their place. Stop the other hub first, or serve this "
                          "one from a database of its own");
        }
        // A claim asked for again on the same pool is refused too: the lock is
        // the connection's, not the pool's.
        auto again = co_await claim_database(*first, theirs);
        EXPECT_FALSE(again.has_value());
    });
    EXPECT_EQ(rows(db), "127.0.0.0/8=PELKO_PERMITTED_NETWORKS");
}

}  // namespace
}  // namespace hub::serve
