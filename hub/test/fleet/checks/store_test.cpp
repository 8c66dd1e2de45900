/*
 * Exercises the storage of checks on two levels: the conversion between row structs and domain
 * values, which needs no database, and inserts, due-time updates and queries on a migrated
 * PostgreSQL database. The database tests share a fixture that seeds one device and runs the test
 * body as a coroutine on a connection pool opened with the runtime URL. Owner statements on the
 * side count rows or damage stored data, so the code under test does not vouch for itself.
 * Refusals are matched by field and exact wording, so rewording a message in the store means
 * changing it here too.
 */
#include "fleet/checks/store.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "fleet/checks/store/rows.hpp"
#include "fleet/checks/store/writes.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::checks::store {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using pelko::testing::run_async;

// googletest constructs a new fixture object for each test, so the device and the names inserted
// by one test belong to that test's own members.
class CheckStore : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto site = inv::add_site(db(), "lab", "10.1.0.0/16");
        device_ = inv::add_device(db(), site, "nas");
    }

    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }

    // The coroutine holds body by reference, and callers read the database straight after this
    // returns, so run_async has to finish the coroutine before with_pool ends. The body gets its
    // own pg::Pool object, while the one held here stays available for close().
    template <class Body>
    void with_pool(Body body) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            // googletest's ASSERT macros contain a plain return, which a coroutine may not use;
            // hence the coroutine variant inside bodies.
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    // A check that insert accepts as it stands, so a test that changes one field knows which field
    // caused a refusal. Each call makes a new id: two checks built with the same name clash on the
    // name and not on the id.
    writes::NewCheck tcp(std::string name) const {
        writes::NewCheck c;
        c.id = CheckId::make();
        c.device = device_;
        c.name = std::move(name);
        c.config = config::CheckConfig{config::Tcp{22, 5000}};
        return c;
    }

    test_support::MigratedDatabase migrated_;
    DeviceId device_;
};

// The type is held apart from the configuration, so the JSON must have exactly the fields of its
// type. The same icmp object is readable without a "type" key and unreadable with one; a group
// takes {} but not {"x":1}; a port given as the string "22" is not converted to a number.
TEST(CheckRows, StoredConfigurationsReadOnlyInTheirOwnShape) {
    struct Case {
        const char* type;
        const char* stored;
        bool readable;
    } cases[] = {
        {"icmp", R"({"timeoutMs":2000,"ipVersion":"V4"})", true},
        {"icmp", R"({"type":"icmp","timeoutMs":2000,"ipVersion":"V4"})", false},
        {"group", "{}", true},
        {"push", "{}", true},
        {"group", R"({"x":1})", false},
        {"tcp", "[]", false},
        {"tcp", R"({"port":"22"})", false},
        {"gopher", "{}", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rows::config_of(c.type, boost::json::parse(c.stored)).has_value(), c.readable)
            << c.type << " " << c.stored;
    }
    const config::CheckConfig tcp{config::Tcp{8080, 3000}};
    // A round trip: what stored_config writes, config_of must read back as an equal value.
    EXPECT_EQ(rows::config_of("tcp", rows::stored_config(tcp)), tcp);
    // A group has no settings and is stored as an empty object, the same form the table above
    // expects to be readable.
    EXPECT_EQ(rows::stored_config(config::CheckConfig{config::Group{}}), boost::json::object{});
}

// The base row converts without error, and each case spoils one field of it. All four must give
// the same database error, including the status, whose spelling is case-sensitive: "up" is known
// and "UP" is not.
TEST(CheckRows, StoredNumbersOutOfRangeAreDatabaseErrors) {
    rows::CheckRow base;
    base.type = "icmp";
    base.status = "up";
    base.config = boost::json::parse(R"({"timeoutMs":2000,"ipVersion":"V4"})");
    struct Case {
        const char* what;
        // Lambdas without captures convert to plain function pointers, so the table needs no
        // std::function.
        void (*change)(rows::CheckRow&);
    } cases[] = {
        {"retries 300", [](rows::CheckRow& r) { r.retries = 300; }},
        {"failures -1", [](rows::CheckRow& r) { r.failures = -1; }},
        {"interval -1", [](rows::CheckRow& r) { r.interval_seconds = -1; }},
        {"status UP", [](rows::CheckRow& r) { r.status = "UP"; }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one case's bad value from also failing the next.
        rows::CheckRow row = base;
        c.change(row);
        auto due = rows::into_due(row);
        ASSERT_FALSE(due.has_value()) << c.what;
        EXPECT_EQ(due.error().kind, Error::Kind::Database) << c.what;
        EXPECT_EQ(due.error().database.message, "a stored check value is out of range") << c.what;
    }
    // An unreadable configuration is treated differently from a number out of range. into_due
    // still succeeds and carries the failure inside its config member, so the rest of the row
    // stays usable, while into_check fails as a whole and names the check.
    rows::CheckRow unreadable = base;
    unreadable.config = boost::json::parse("[]");
    auto due = rows::into_due(unreadable);
    ASSERT_TRUE(due.has_value());
    EXPECT_FALSE(due->config.has_value());
    auto check = rows::into_check(unreadable);
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(describe(check.error()),
              "the stored configuration of check " + base.id.to_string() + " cannot be read");
}

// Each case begins a transaction, has one insert refused, then inserts a good check in the same
// transaction and commits. PostgreSQL rejects further statements once one has failed in a
// transaction, unless it rolls back to a savepoint, so a refusal must not leave that state behind.
TEST_F(CheckStore, RefusedInsertsNameTheirFieldAndLeaveTheTransactionUsable) {
    // This parent is a real group check, so its type is right and only its device is wrong. That
    // isolates the same-device half of the rule.
    const CheckId group_elsewhere = inv::add_check(
        db(), inv::add_device(db(), inv::add_site(db(), "b", "10.2.0.0/16"), "other"), "g",
        inv::CheckSeed{.type = "group"});
    struct Case {
        const char* what;
        // The group's id comes in as a parameter because a lambda that captures it could not
        // become a function pointer.
        void (*change)(writes::NewCheck&, CheckId);
        const char* field;
        // The message must be the ordinary range message even for retries of 4000000000. That
        // value is above the int32 maximum of 2147483647 and would turn negative if it were
        // narrowed before the range check.
        const char* message;
    } cases[] = {
        {"a long name", [](writes::NewCheck& c, CheckId) { c.name = std::string(201, 'n'); },
         "name", "A check name is 1 to 200 characters."},
        {"a taken name", [](writes::NewCheck& c, CheckId) { c.name = "taken"; }, "name",
         "Another check on this device has that name."},
        {"a parent elsewhere", [](writes::NewCheck& c, CheckId g) { c.parent = g; }, "parentId",
         "The parent must be a group check on the same device."},
        {"no device", [](writes::NewCheck& c, CheckId) { c.device = DeviceId::make(); }, "deviceId",
         "There is no such device."},
        {"interval 5", [](writes::NewCheck& c, CheckId) { c.interval_seconds = 5; },
         "intervalSeconds", "The interval is 10 to 86400 seconds."},
        {"retries beyond int32", [](writes::NewCheck& c, CheckId) { c.retries = 4000000000U; },
         "retries", "Retries are 0 to 10."},
        {"retry interval 1", [](writes::NewCheck& c, CheckId) { c.retry_interval_seconds = 1; },
         "retryIntervalSeconds", "The retry interval is 5 to 3600 seconds."},
        {"degraded 0", [](writes::NewCheck& c, CheckId) { c.degraded_threshold_ms = 0; },
         "degradedThresholdMs", "The Degraded limit is 1 to 600000 milliseconds."},
        {"domain expiry retrying",
         [](writes::NewCheck& c, CheckId) {
             c.config = config::CheckConfig{config::DomainExpiry{"example.net"}};
             c.interval_seconds = 3600;
             // One retry is within the general range of 0 to 10 and the interval is acceptable, so
             // only the rule for domain expiry can refuse this.
             c.retries = 1;
         },
         "retries",
         "A domain expiry check does not retry: it runs at most once an hour, so retries is 0."},
        {"domain expiry every 600 s",
         [](writes::NewCheck& c, CheckId) {
             c.config = config::CheckConfig{config::DomainExpiry{"example.net"}};
             // 600 seconds lies within the general 10 to 86400, so the refusal comes from the
             // stricter minimum for this type. Retries are 0 to keep it the only problem.
             c.interval_seconds = 600;
             c.retries = 0;
         },
         "intervalSeconds",
         "A domain expiry check runs at most once an hour: the interval is 3600 seconds or "
         "more."},
    };
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        // Inserted outside any explicit transaction, so it is committed at once and visible to the
        // transactions below. The connection stays in scope through the loop, so the pool has to
        // supply the transactions beside it.
        auto first = co_await writes::insert(*conn, tcp("taken"));
        PELKO_CO_ASSERT(first.has_value());
        for (const Case& c : cases) {
            auto tx = co_await pool.begin();
            PELKO_CO_ASSERT(tx.has_value());
            writes::NewCheck check = tcp("probe");
            c.change(check, group_elsewhere);
            auto refused = co_await writes::insert(*tx, std::move(check));
            EXPECT_FALSE(refused.has_value()) << c.what;
            if (!refused) {
                EXPECT_EQ(refused.error().kind, Error::Kind::Validation) << c.what;
                // Exactly one problem is expected, and the size is checked before the element is
                // read.
                PELKO_CO_ASSERT(refused.error().problems.size() == 1U);
                EXPECT_EQ(refused.error().problems[0].field, c.field) << c.what;
                EXPECT_EQ(refused.error().problems[0].message, c.message) << c.what;
            }
            // The case text makes the name unique, so this insert cannot fail on the rule about
            // taken names.
            auto kept = co_await writes::insert(*tx, tcp(std::string("after ") + c.what));
            EXPECT_TRUE(kept.has_value()) << c.what;
            auto done = co_await tx->commit();
            EXPECT_TRUE(done.has_value()) << c.what;
        }
    });
    // Counting afterwards matters because PostgreSQL answers a commit of a failed transaction with
    // a rollback and no error. Ten cases must leave ten "after" rows.
    EXPECT_EQ(db().query_text(Login::Owner,
                              "select count(*) from checks.checks where name like "
                              "'after %'"),
              std::to_string(std::size(cases)));
}

// Follows one push check through insert, a clash on its digest, a lookup by digest and a fetch of
// the check that was refused.
TEST_F(CheckStore, InsertReadsTheCheckBackAndAPushDigestIsTakenOnce) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        writes::NewCheck push = tcp("push");
        push.config = config::CheckConfig{config::Push{}};
        push.push_digest = std::string(43, 'd');
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        auto added = co_await writes::insert(*conn, push);
        PELKO_CO_ASSERT(added.has_value());
        EXPECT_EQ(added->id, push.id);
        EXPECT_EQ(added->status, hub::status::Status::Unknown);
        // A new check has no due time. The compare-and-set test depends on this when it passes
        // std::nullopt as the expected value.
        EXPECT_FALSE(added->next_due_at.has_value());
        EXPECT_EQ(added->push_token, push.push_digest);
        writes::NewCheck again = push;
        // With a new id and a new name, the digest is the only value the two checks still share,
        // so it alone can cause the refusal.
        again.id = CheckId::make();
        again.name = "push 2";
        auto taken = co_await writes::insert(*conn, again);
        PELKO_CO_ASSERT(!taken.has_value());
        EXPECT_EQ(describe(taken.error()), "the push token is already in use");
        auto found = co_await by_push_digest(pool, std::string(43, 'd'));
        // The outer value tells that the query succeeded, the inner one that a check matched.
        PELKO_CO_ASSERT(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->id, push.id);
        // The refused insert must have left no row, so fetching its id reports not found.
        auto none = co_await fetch(*conn, again.id);
        PELKO_CO_ASSERT(!none.has_value());
        EXPECT_EQ(describe(none.error()), "check " + again.id.to_string() + " not found");
    });
}

// The third argument of set_next_due is the due time the caller believes is stored, and the fourth
// replaces it only if that is true. Starting from none, the first call stores next; the second
// still expects none and changes nothing; the third expects next and moves it 60 seconds on. A
// lost comparison and an unknown id both come back as a successful false, not as an error.
TEST_F(CheckStore, DueTimesMoveByCompareAndSet) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        auto added = co_await writes::insert(*conn, tcp("web"));
        PELKO_CO_ASSERT(added.has_value());
        // Whole seconds survive PostgreSQL's microsecond timestamps unchanged, so the later
        // comparison with next is exact.
        const pg::Timestamp next{std::chrono::seconds(1'800'000'000)};
        auto first = co_await writes::set_next_due(pool, added->id, std::nullopt, next);
        auto second = co_await writes::set_next_due(pool, added->id, std::nullopt, next);
        auto moved =
            co_await writes::set_next_due(pool, added->id, next, next + std::chrono::seconds(60));
        auto gone = co_await writes::set_next_due(pool, CheckId::make(), std::nullopt, next);
        EXPECT_TRUE(first.has_value() && *first);
        EXPECT_TRUE(second.has_value() && !*second);
        EXPECT_TRUE(moved.has_value() && *moved);
        EXPECT_TRUE(gone.has_value() && !*gone);
    });
}

TEST_F(CheckStore, ChecksOfDevicesComeInByteOrderOfNames) {
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        // The insertion order differs from the expected order, so rows returned as inserted would
        // fail the test.
        for (const char* name : {"alpha", "Zeta", "beta"}) {
            auto added = co_await writes::insert(*conn, tcp(name));
            PELKO_CO_ASSERT(added.has_value());
        }
        std::vector<DeviceId> devices{device_};
        auto all = co_await by_devices(pool, devices);
        PELKO_CO_ASSERT(all.has_value());
        std::vector<std::string> names;
        for (const auto& c : *all) {
            names.push_back(c.name);
        }
        // In byte order 'Z' (0x5A) comes before 'a' (0x61). A typical language collation would put
        // Zeta last.
        EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta"}));
        // An empty device list is valid input and gives an empty result.
        auto none = co_await by_devices(pool, {});
        EXPECT_TRUE(none.has_value() && none->empty());
        // The constraint would reject 'UP', so it has to go first. Both statements run as the
        // owner.
        db().run_sql(Login::Owner,
                     "alter table checks.checks drop constraint checks_status_check; "
                     "update checks.checks set status = 'UP' where name = 'beta'");
        auto standing = co_await standings(pool, devices);
        // Only beta is damaged, yet the whole call fails: a bad row is reported and not skipped.
        PELKO_CO_ASSERT(!standing.has_value());
        EXPECT_EQ(standing.error().database.message, "a stored check value is out of range");
    });
}

}  // namespace
}  // namespace hub::fleet::checks::store
