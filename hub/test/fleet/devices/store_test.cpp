/*
 * Runs the device store against a real migrated database and checks what it returns and how it
 * names its failures. Most tests seed sites and devices first, through the inventory helpers and
 * raw owner SQL, and then call the store's coroutines on a pool opened with the runtime URL. Since
 * the coroutine is finished when with_pool returns, a test can seed before it and inspect the
 * result after it. The final test uses a plain TestDatabase instead and applies the migrations in
 * two steps, to show that their order does not matter.
 */
#include "fleet/devices/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fleet/devices/records.hpp"
#include "migrations/runner.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::devices {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using pelko::testing::run_async;

class DeviceStore : public ::testing::Test {
  protected:
    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }

    // Runs `body` with a runtime pool.
    template <class Body>
    void with_pool(Body body) {
        // The lambda holds `body` by reference, which is valid because run_async finishes before
        // with_pool returns. The tests' bodies take the pool by value, so `pool` here is still a
        // usable handle for the close that follows.
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            // gtest's own ASSERT macros expand to a plain `return`, which a coroutine may not
            // contain. Coroutine code therefore uses PELKO_CO_ASSERT, while EXPECT macros work
            // unchanged.
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    // For checks made outside a coroutine, past the pool and with the owner's rights.
    std::string owner_text(std::string_view sql) const {
        return db().query_text(Login::Owner, sql);
    }

    test_support::MigratedDatabase migrated_;
};

TEST_F(DeviceStore, ReadsAWholeDeviceWithDefaultRemoteSettingsAndTagsInByteOrder) {
    const SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    inv::DeviceSeed seed;
    // Seeded out of order on purpose, so that the sorted result cannot be an accident of insertion
    // order.
    seed.tags = {"a_b", "a", "B", "a-b"};
    const DeviceId id = inv::add_device(db(), site, "nas", seed);
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto device = co_await get(pool, id);
        PELKO_CO_ASSERT(device.has_value());
        EXPECT_EQ(device->site_id, site);
        EXPECT_EQ(device->name, "nas");
        EXPECT_EQ(device->ip->to_string(), "10.0.0.1");
        // Byte order puts "B" (0x42) before "a" (0x61), the prefix "a" before the longer tags, and
        // "-" (0x2D) before "_" (0x5F). A language-aware collation would typically sort "B" after
        // the a's, so a query that relied on the database's default order could fail here.
        EXPECT_EQ(device->tags, (std::vector<std::string>{"B", "a", "a-b", "a_b"}));
        EXPECT_EQ(device->ssh, (SshSettings{true, 22, "admin", SshAuth::Password}));
        EXPECT_EQ(device->remote, RemoteAccess{});
        EXPECT_FALSE(device->distribution);
    });
}

TEST_F(DeviceStore, ADeviceWithoutItsSshRowIsNotFoundAnywhere) {
    const SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    inv::DeviceSeed hidden;
    // Leaves a device row with no SSH row beside it. All three ways of reading must then agree:
    // get and fetch report NotFound, and list passes over the device without failing.
    hidden.ssh_row = false;
    const DeviceId id = inv::add_device(db(), site, "ghost", hidden);
    inv::add_device(db(), site, "seen");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto device = co_await get(pool, id);
        PELKO_CO_ASSERT(!device.has_value());
        EXPECT_EQ(device.error().kind, Error::Kind::NotFound);
        EXPECT_EQ(describe(device.error()), "device " + id.to_string() + " not found");
        auto conn = co_await pool.acquire();
        PELKO_CO_ASSERT(conn.has_value());
        // store::fetch works inside a caller's transaction, unlike get, which takes the pool. So a
        // connection is acquired and a transaction begun on it by hand.
        auto in_tx = co_await pg::begin(*conn);
        PELKO_CO_ASSERT(in_tx.has_value());
        auto fetched = co_await store::fetch(*in_tx, id);
        EXPECT_EQ(fetched.error().kind, Error::Kind::NotFound);
        auto all = co_await list(pool);
        PELKO_CO_ASSERT(all.has_value() && all->size() == 1U);
        EXPECT_EQ(all->front().name, "seen");
    });
}

TEST_F(DeviceStore, OneUnreadableRowFailsTheWholeList) {
    const SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    inv::add_device(db(), site, "good");
    const DeviceId bad = inv::add_device(db(), site, "bad");
    // The constraint has to go first, or the update would be rejected and no unreadable value
    // could be stored. Both statements run as the owner, since altering a table needs its owner's
    // rights.
    db().run_sql(Login::Owner,
                 "alter table devices.devices drop constraint devices_os_check; "
                 "update devices.devices set os = 'beos' where id = '" +
                     bad.to_string() + "'");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto all = co_await list(pool);
        PELKO_CO_ASSERT(!all.has_value());
        // A value that cannot be converted counts as a Database error. The list neither skips the
        // row nor returns the readable "good" device alone, so damaged data cannot pass unnoticed
        // as a shorter list.
        EXPECT_EQ(all.error().kind, Error::Kind::Database);
        EXPECT_NE(all.error().database.message.find("unknown operating system 'beos'"),
                  std::string::npos);
        // An id that matches no row gives an empty result, not NotFound. The unreadable row is
        // still in the table, but it is not among the ids asked for and so does not fail this
        // call.
        std::vector<DeviceId> unknown{DeviceId::make()};
        auto empty = co_await store::devices_by_ids(pool, unknown);
        EXPECT_TRUE(empty.has_value() && empty->empty());
    });
}

TEST_F(DeviceStore, StoredValuesReadBackAndOutOfRangeOnesFail) {
    const SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    const DeviceId id = inv::add_device(db(), site, "nas");
    // The address is written in upper case with dashes and expected back in lower case with
    // colons, so readers can rely on one form whatever was stored.
    db().run_sql(Login::Owner,
                 "update devices.devices set mac_address = 'AA-BB-CC-DD-EE-10', session_limit = "
                 "100, distribution = 'opensuse-leap' where id = '" +
                     id.to_string() + "'");
    EXPECT_TRUE(records::distribution("ubuntu"));
    // 33 characters are too many even when the characters themselves are accepted, and the
    // upper-case initial is refused where "ubuntu" just passed. The hyphen in "opensuse-leap",
    // read back below, is allowed.
    for (const std::string& bad : std::vector<std::string>{"", std::string(33, 'u'), "Ubuntu"}) {
        auto refused = records::distribution(bad);
        ASSERT_FALSE(refused);
        // The refusal names the kind of value that was wrong, so a caller can tell which column
        // failed.
        EXPECT_EQ(refused.error().kind, "distribution");
    }
    // 0 and 256 lie just outside the range, and 255 is the largest value that passes.
    EXPECT_FALSE(records::session_limit(0));
    EXPECT_FALSE(records::session_limit(256));
    EXPECT_EQ(*records::session_limit(255), 255);
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto device = co_await get(pool, id);
        PELKO_CO_ASSERT(device.has_value());
        EXPECT_EQ(device->remote.mac_address->to_string(), "aa:bb:cc:dd:ee:10");
        EXPECT_EQ(device->remote.session_limit, 100);
        EXPECT_EQ(device->distribution, "opensuse-leap");
    });
}

TEST_F(DeviceStore, TheLockHoldsASecondTransactionUntilTheFirstEnds) {
    const SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    const DeviceId id = inv::add_device(db(), site, "nas");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto first = co_await pool.begin();
        PELKO_CO_ASSERT(first.has_value());
        PELKO_CO_ASSERT((co_await lock(*first, id)).has_value());
        PELKO_CO_ASSERT((co_await lock(*first, id)).has_value());  // twice in one transaction
        // An unknown id is reported as NotFound without spoiling the transaction: `first` still
        // holds its lock afterwards and commits successfully below.
        auto unknown = co_await lock(*first, DeviceId::make());
        EXPECT_EQ(unknown.error().kind, Error::Kind::NotFound);

        auto second = co_await pool.begin();
        PELKO_CO_ASSERT(second.has_value());
        // Without the timeout this test would hang. `second` would wait for a lock that `first`
        // gives up at its commit, and that commit comes later in this same coroutine. SET LOCAL
        // confines the setting to this transaction, so it does not stay behind on the pooled
        // connection.
        PELKO_CO_ASSERT((co_await second->execute("SET LOCAL lock_timeout = '100ms'")).has_value());
        auto blocked = co_await lock(*second, id);
        PELKO_CO_ASSERT(!blocked.has_value());
        EXPECT_TRUE(pg::is_lock_not_available(blocked.error().database));
        // PostgreSQL aborts a transaction when one of its statements fails, so after the lock
        // timeout a rollback is all that is left to do with it.
        co_await second->rollback();

        PELKO_CO_ASSERT((co_await first->commit()).has_value());
        auto third = co_await pool.begin();
        PELKO_CO_ASSERT(third.has_value());
        // No timeout is set here, because the commit has already released the lock.
        EXPECT_TRUE((co_await lock(*third, id)).has_value());
    });
}

TEST_F(DeviceStore, WakeRelayReadsTheSitesRelayOrNone) {
    const SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    const SiteId bare = inv::add_site(db(), "bare", "10.2.0.0/16");
    inv::DeviceSeed off;
    // A relay with SSH switched off must still be returned, so that wake_relay cannot quietly
    // filter on it.
    off.ssh_enabled = false;
    const DeviceId relay = inv::add_device(db(), site, "relay", off);
    db().run_sql(Login::Owner, "update devices.sites set wake_relay_device_id = '" +
                                   relay.to_string() + "' where id = '" + site.to_string() + "'");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        auto found = co_await wake_relay(pool, site);
        // Two layers are checked. The outer one tells whether the lookup worked, the inner one
        // whether the site has a relay. A site without a relay is thus a success with nothing
        // inside, while an unknown site is an error.
        PELKO_CO_ASSERT(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->id, relay);  // SSH off is the caller's business
        auto none = co_await wake_relay(pool, bare);
        EXPECT_TRUE(none.has_value() && !none->has_value());
        const SiteId unknown = SiteId::make();
        auto missing = co_await wake_relay(pool, unknown);
        PELKO_CO_ASSERT(!missing.has_value());
        EXPECT_EQ(describe(missing.error()), "site " + unknown.to_string() + " not found");
    });
    // Deleting the relay clears the site's column.
    db().run_sql(Login::Owner,
                 "delete from devices.devices where id = '" + relay.to_string() + "'");
    // coalesce turns SQL null into the text 'none', so a cleared column can be compared as plain
    // text.
    EXPECT_EQ(owner_text("select coalesce(wake_relay_device_id::text, 'none') from devices.sites "
                         "where name = 'lab'"),
              "none");
}

TEST_F(DeviceStore, WritesReplaceTagsAndSettingsInTheCallersTransaction) {
    const SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    inv::DeviceSeed seed;
    seed.tags = {"old"};
    const DeviceId id = inv::add_device(db(), site, "nas", seed);
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        {
            auto tx = co_await pool.begin();
            PELKO_CO_ASSERT(tx.has_value());
            // The same tag twice makes the replacement fail as a whole; duplicates are not merged.
            std::vector<std::string> twice{"x", "x"};
            auto dup = co_await store::replace_tags(*tx, id, twice);
            EXPECT_FALSE(dup.has_value());
            co_await tx->rollback();
        }
        // The device still has "old", so neither the removal of the former tags nor any part of
        // the new set outlives the rollback.
        auto kept = co_await get(pool, id);
        EXPECT_EQ(kept->tags, std::vector<std::string>{"old"});

        auto tx = co_await pool.begin();
        PELKO_CO_ASSERT(tx.has_value());
        RdpSettings rdp{.enabled = true,
                        .port = 3390,
                        .username = "u",
                        .domain = "corp",
                        .security = RdpSecurity::Tls,
                        .resize_method = ResizeMethod::Reconnect};
        VncSettings vnc{true, 5901, "v"};
        TransferPolicy transfer{false, true, false, true};
        // An empty list is a valid replacement and clears the tags, which shows that replace_tags
        // does not add to what is there.
        std::vector<std::string> none;
        EXPECT_TRUE((co_await store::replace_tags(*tx, id, none)).has_value());
        EXPECT_TRUE((co_await remote::write_rdp(*tx, id, rdp)).has_value());
        EXPECT_TRUE((co_await remote::write_vnc(*tx, id, vnc)).has_value());
        EXPECT_TRUE((co_await remote::write_transfer(*tx, id, transfer)).has_value());
        // Writing settings for an id that has no device also succeeds. Success therefore does not
        // prove that the device exists, and a caller that needs to know has to find out
        // separately, for example with lock.
        EXPECT_TRUE((co_await remote::write_vnc(*tx, DeviceId::make(), vnc)).has_value());
        // Read through the same transaction, because the writes are not committed yet and another
        // connection from the pool would not see them.
        auto inside = co_await store::fetch(*tx, id);
        PELKO_CO_ASSERT(inside.has_value());
        EXPECT_TRUE(inside->tags.empty());
        EXPECT_EQ(inside->remote.rdp, rdp);
        EXPECT_EQ(inside->remote.vnc, vnc);
        EXPECT_EQ(inside->remote.transfer, transfer);
        PELKO_CO_ASSERT((co_await tx->commit()).has_value());
    });
}

TEST_F(DeviceStore, ConstraintViolationsBecomeFieldProblems) {
    const SiteId site = inv::add_site(db(), "lab", "10.1.0.0/16");
    inv::add_device(db(), site, "nas");
    // One statement that breaks a single constraint, with the field and message that the violation
    // must turn into.
    struct Case {
        std::string sql;
        std::string field;
        std::string message;
    };
    // Stops right after the generated id, so each case goes on with its own site id and the
    // remaining values.
    const std::string device_columns =
        "insert into devices.devices (id, site_id, name, host, kind, os, created_at, updated_at) "
        "values (gen_random_uuid(), ";
    const std::vector<Case> cases = {
        {"insert into devices.sites (id, name, subnet) values (gen_random_uuid(), 'lab', "
         "'10.9.0.0/16')",
         "name", "That name is already taken. Choose another."},
        {"insert into devices.sites (id, name, subnet) values (gen_random_uuid(), 'inner', "
         "'10.1.2.0/24')",
         "subnet", "This subnet overlaps an existing site subnet."},
        {"insert into devices.sites (id, name, subnet) values (gen_random_uuid(), 'same', "
         "'10.1.0.0/16')",
         "subnet", "This subnet overlaps an existing site subnet."},
        {device_columns + "'" + site.to_string() + "', 'nas', 'h', 'k', 'linux', now(), now())",
         "name", "That name is already taken. Choose another."},
        {device_columns + "gen_random_uuid(), 'other', 'h', 'k', 'linux', now(), now())", "siteId",
         "There is no such site."},
    };
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            // Each statement goes through the pool by itself, outside any shared transaction, so
            // one expected failure does not abort the next case.
            auto written = co_await pool.execute(c.sql);
            PELKO_CO_ASSERT(!written.has_value());
            Error e = records::write_error(std::move(written.error()));
            EXPECT_EQ(e.kind, Error::Kind::Validation) << c.sql;
            PELKO_CO_ASSERT(e.problems.size() == 1U);
            EXPECT_EQ(e.problems[0].field, c.field);
            EXPECT_EQ(e.problems[0].message, c.message);
        }
        auto apart = co_await pool.execute(
            "insert into devices.sites (id, name, subnet) values (gen_random_uuid(), 'apart', "
            "'10.2.0.0/16')");
        EXPECT_TRUE(apart.has_value());
        // Breaks a constraint that has no field message. write_error must leave such a failure as
        // a Database error and not present it as the user's mistake.
        auto other =
            co_await pool.execute("update devices.devices set os = 'beos' where name = 'nas'");
        PELKO_CO_ASSERT(!other.has_value());
        EXPECT_EQ(records::write_error(std::move(other.error())).kind, Error::Kind::Database);
    });
}

TEST_F(DeviceStore, LikePatternsEscapeTheirWildcards) {
    // In the C++ literals `\\` is one backslash. The input 50%_a\b becomes %50\%\_a\\b%: both
    // wildcards and the backslash itself get an escape, and the unescaped % at each end makes it a
    // substring match.
    EXPECT_EQ(store::like_pattern("50%_a\\b"), "%50\\%\\_a\\\\b%");
    EXPECT_EQ(store::like_pattern("100%"), "%100\\%%");
    EXPECT_EQ(store::like_pattern(""), "%%");
    // A character of several UTF-8 bytes passes through unchanged.
    EXPECT_EQ(store::like_pattern("é"), "%é%");
}

// The credentials table's reference to the device is made whichever order
// the two areas' migrations were applied in.
TEST(DeviceMigrations, ADatabaseMigratedBeforeTheDevicesAreaGetsTheCredentialKey) {
    pelko::testing::TestDatabase db;
    std::vector<migrations::Embedded> early;
    for (const auto& m : migrations::embedded()) {
        // Keeps the versions below 100 and those from 200 to 229. The result has the
        // credentials.secrets table but not yet its key to the devices.
        if (m.version < 100 || (m.version >= 200 && m.version < 230)) {
            early.push_back(m);
        }
    }
    // Applies a set over an owner connection and returns the error text, or an empty string on
    // success. A failed ASSERT_EQ thus prints the reason.
    auto run = [&](const std::vector<migrations::Embedded>& set) {
        return run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
            auto conn = co_await pg::connect(ex, db.owner_url(), std::chrono::seconds(10));
            if (!conn) {
                co_return pg::describe(conn.error());
            }
            auto done = co_await migrations::run(*conn, set);
            co_return done ? std::string() : migrations::to_string(done.error());
        });
    };
    ASSERT_EQ(run(early), "");
    const std::string key =
        "select count(*) from pg_constraint where conname = 'secrets_device_id_fkey'";
    ASSERT_EQ(db.query_text(Login::Owner, key), "0");
    // The device_id is random and belongs to no device. This insert works just because the foreign
    // key is not there yet.
    db.run_sql(Login::Owner,
               "insert into credentials.secrets (id, device_id, kind, nonce, ciphertext, key_id) "
               "values (gen_random_uuid(), gen_random_uuid(), 'rdp_password', '', '', 'k')");
    // The full set contains the early migrations again, so the runner has to accept those that are
    // already applied and add the rest.
    ASSERT_EQ(run(migrations::embedded()), "");
    EXPECT_EQ(db.query_text(Login::Owner, key), "1");
    // The orphaned secret is gone. A foreign key cannot be validated over a row that refers to no
    // device, so the migration has to clear such rows first.
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from credentials.secrets"), "0");
}

}  // namespace
}  // namespace hub::fleet::devices
