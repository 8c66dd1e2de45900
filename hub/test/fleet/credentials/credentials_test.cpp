/*
 * Runs the credential functions against a real database built from the repository's migration
 * files, and pins which rows remain after storing, replacing, clearing and racing. Test bodies are
 * coroutines that run blocks on, each with connections of its own, while the rows are inspected
 * through separate owner queries. One vault serves a whole test, so what one call seals a later
 * one can open. The lock test also drives a psql process, which must hold the device's lock before
 * the store starts and release it only after the store has been seen waiting.
 */
#include "fleet/credentials/credentials.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "fleet/credentials/store.hpp"
#include "runtime/runtime.hpp"
#include "testing/database.hpp"

namespace hub::fleet::credentials {
namespace {

using namespace std::chrono_literals;
using pelko::testing::Login;

constexpr auto kConnectLimit = 10s;
// Bounds the polling loops and the final join in the lock test, so that a lock that never shows up
// ends in a failed expectation and not in an endless loop.
constexpr auto kWaitLimit = 10s;

// A file that cannot be opened yields an empty string and no error, so a renamed migration shows
// up later as a missing table or column.
std::string read_source(const std::string& rel) {
    std::ifstream in(std::string(PELKO_SOURCE_DIR) + "/" + rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A database with a minimal devices table and the credential migrations,
// applied as the owner. The hub serves as the runtime login.
class Store : public ::testing::Test {
  protected:
    // The devices schema is made by hand, with select granted to the runtime login, and comes
    // before the credential migrations.
    void SetUp() override {
        db_.run_sql(Login::Owner,
                    "create schema devices; create table devices.devices (id uuid primary key, "
                    "host text not null); grant usage on schema devices to pelko_runtime; "
                    "grant select on devices.devices to pelko_runtime;");
        // Applied in ascending number, as later migrations build on earlier ones. A new credential
        // migration has to be added here, in its place, for the tests to see it.
        for (const char* m : {"hub/migrations/0200_credentials_secrets.sql",
                              "hub/migrations/0210_credentials_password_kinds.sql",
                              "hub/migrations/0220_credentials_secret_host.sql",
                              "hub/migrations/0221_credentials_source_secrets.sql"}) {
            db_.run_sql(Login::Owner, read_source(m));
        }
        std::array<std::uint8_t, 32> key{};
        key[0] = 42;
        vault_ = vault::Vault::from_key(key);
    }

    // This row is what makes a device known. The missing-device test skips this call and expects
    // the store to be refused.
    ids::DeviceId add_device(const std::string& host) {
        auto id = ids::DeviceId::make();
        db_.run_sql(Login::Owner, "insert into devices.devices values ('" + id.to_string() +
                                      "', '" + host + "')");
        return id;
    }

    // string_agg over no rows is null, which coalesce turns into an empty string. The ordering by
    // kind gives each set of rows one spelling, such as "ssh_passphrase,ssh_private_key".
    std::string kinds_of(const ids::DeviceId& d) {
        return db_.query_text(Login::Owner,
                              "select coalesce(string_agg(kind, ',' order by kind), '') from "
                              "credentials.secrets where device_id = '" +
                                  d.to_string() + "'");
    }

    // Blocks until the coroutine ends. Callers invoke their lambda inside the argument, so the
    // closure lives until run returns. Keeping the awaitable in a variable and running it later
    // would leave the coroutine using captures of a destroyed closure.
    template <class T>
    T run(asio::awaitable<T> work) {
        return rt_.block_on(std::move(work));
    }

    asio::awaitable<pg::Connection> connect() {
        auto c = co_await pg::connect(
            co_await asio::this_coro::executor, db_.runtime_url(),
            std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit));
        if (!c) {
            // An exception ends the calling coroutine at once; a googletest ASSERT cannot be used
            // here because it returns without a value.
            throw std::runtime_error(pg::describe(c.error()));
        }
        co_return std::move(*c);
    }

    // Members are destroyed in reverse order, so the vault and the runtime are gone before the
    // database object.
    pelko::testing::TestDatabase db_;
    // Several workers let a spawned store make progress while another coroutine sits in a blocking
    // query_text call.
    runtime::Runtime rt_{{.workers = 4}};
    std::shared_ptr<const vault::Vault> vault_;
};

ssh::SshSecret password_form(std::string_view pw) {
    return ssh::SshSecret(ssh::Password{secret::Secret(pw)});
}

// Without a phrase the key has no passphrase at all, which is stored as one row and not two.
ssh::SshSecret key_form(std::string_view key, std::optional<std::string_view> phrase) {
    ssh::Key k{secret::Secret(key), std::nullopt};
    if (phrase) {
        k.passphrase.emplace(*phrase);
    }
    return ssh::SshSecret(std::move(k));
}

// Goes from key with passphrase to password to key without passphrase. Each step must delete the
// rows of the old form: overwriting only rows of the same kind would leave the password beside the
// new key.
TEST_F(Store, ReplacingAnSshCredentialLeavesOnlyTheNewForm) {
    auto device = add_device("host.lan");
    DeviceBinding binding{device, "host.lan"};
    auto loaded = run([&]() -> asio::awaitable<std::string> {
        auto c = co_await connect();
        auto r = co_await store_ssh(c, *vault_, binding, key_form("KEY", "PHRASE"));
        EXPECT_TRUE(r) << (r ? "" : display(r.error()));
        EXPECT_EQ(kinds_of(device), "ssh_passphrase,ssh_private_key");
        r = co_await store_ssh(c, *vault_, binding, password_form("pw"));
        EXPECT_TRUE(r);
        EXPECT_EQ(kinds_of(device), "ssh_password");
        r = co_await store_ssh(c, *vault_, binding, key_form("KEY2", std::nullopt));
        EXPECT_EQ(kinds_of(device), "ssh_private_key");
        auto got = co_await load_ssh(c, *vault_, binding);
        // The failure is returned as text, because the body cannot use ASSERT; the comparison
        // after run then shows it.
        if (!got || !*got) {
            co_return "nothing";
        }
        const auto& k = std::get<ssh::Key>((*got)->value());
        // A passphrase left over from the first store would make this "KEY2+phrase".
        co_return std::string(k.private_key.text()) + (k.passphrase ? "+phrase" : "");
    }());
    EXPECT_EQ(loaded, "KEY2");
}

// Absence is an ordinary answer for these functions: clearing nothing succeeds with false, loading
// nothing succeeds with an empty optional, and an empty device list gives an empty set.
TEST_F(Store, ClearingAndLoadingWithoutRows) {
    auto device = add_device("h");
    DeviceBinding binding{device, "h"};
    run([&]() -> asio::awaitable<void> {
        auto c = co_await connect();
        auto cleared = co_await clear_ssh(c, device);
        EXPECT_TRUE(cleared && !*cleared);
        auto none = co_await load_ssh(c, *vault_, binding);
        EXPECT_TRUE(none && !*none);
        std::vector<ids::DeviceId> no_devices;
        auto with = co_await with_ssh(c, no_devices);
        EXPECT_TRUE(with && with->empty());

        // A passphrase row alone is not a credential.
        auto sealed = host::seal(*vault_, binding, "ssh_passphrase", secret::Secret("p"));
        // Written through the lower-level insert, because the SSH forms have no way to express a
        // passphrase without a key. It is sealed for the right device, host and kind, so the
        // refusal below comes from assembling the parts and not from decryption.
        EXPECT_TRUE(co_await store::insert(c, device, "ssh_passphrase", *sealed));
        auto lone = co_await load_ssh(c, *vault_, binding);
        EXPECT_TRUE(!lone && lone.error().kind == Error::Kind::Malformed);

        EXPECT_TRUE(co_await store_password(c, *vault_, binding, password::Protocol::Vnc,
                                            secret::Secret("vnc")));
        // The second id has no rows, so the answer must contain the first device alone.
        std::vector<ids::DeviceId> both{device, ids::DeviceId::make()};
        auto vnc = co_await with_password(c, both, password::Protocol::Vnc);
        EXPECT_TRUE(vnc && *vnc == std::set<ids::DeviceId>{device});
        // The stored VNC password must not be offered for RDP; each protocol has its own kind.
        auto rdp = co_await load_password(c, *vault_, binding, password::Protocol::Rdp);
        EXPECT_TRUE(rdp && !*rdp);
        auto pw = co_await load_password(c, *vault_, binding, password::Protocol::Vnc);
        EXPECT_TRUE(pw && *pw && (*pw)->text() == "vnc");
    }());
}

// The result is carried out of the coroutine so that ASSERT_FALSE can guard the read of the error.
TEST_F(Store, StoringForAMissingDeviceChangesNothing) {
    auto gone = ids::DeviceId::make();
    auto r = run([&]() -> asio::awaitable<Result<void>> {
        auto c = co_await connect();
        DeviceBinding binding{gone, "h"};
        auto secret = password_form("pw");
        co_return co_await store_ssh(c, *vault_, binding, std::move(secret));
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::UnknownDevice);
    EXPECT_EQ(kinds_of(gone), "");
}

// Two stores of different forms race for one device. Either may finish last, so both complete sets
// are accepted, but a mixture such as "ssh_password,ssh_private_key" is not: a password beside a
// key does not load as an SSH credential.
TEST_F(Store, ConcurrentStoresForOneDeviceEndAsOneCompleteSet) {
    auto device = add_device("h");
    DeviceBinding binding{device, "h"};
    // From the second round on, both stores also have rows of an earlier round to replace.
    for (int round = 0; round < 10; ++round) {
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto a = runtime::spawn(ex, [&]() -> asio::awaitable<bool> {
                // Each store needs its own connection. Advisory locks belong to a session, and a
                // session does not wait for a lock it already holds.
                auto c = co_await connect();
                co_return (co_await store_ssh(c, *vault_, binding, password_form("pw")))
                    .has_value();
            });
            auto b = runtime::spawn(ex, [&]() -> asio::awaitable<bool> {
                auto c = co_await connect();
                co_return (co_await store_ssh(c, *vault_, binding, key_form("K", "P"))).has_value();
            });
            EXPECT_TRUE(*(co_await a.join()));
            EXPECT_TRUE(*(co_await b.join()));
        }());
        auto kinds = kinds_of(device);
        EXPECT_TRUE(kinds == "ssh_password" || kinds == "ssh_passphrase,ssh_private_key") << kinds;
    }
}

// Other tests share the cluster and take advisory locks of their own.
const std::string kThisDatabase =
    "database = (select oid from pg_database where datname = current_database())";

// Shows that the store takes the device's advisory lock and writes only once it has it. The lock
// text used here must match the store's own, including the prefix and the hash seed of 0; with a
// different key the store would not wait and the first expectation would fail.
TEST_F(Store, AnotherHolderOfTheDeviceLockHoldsTheStoreBack) {
    auto device = add_device("h");
    // psql holds the device's lock in an open transaction until told to end.
    std::string lock_sql =
        "begin; select pg_advisory_xact_lock(hashtextextended("
        "'credentials.secrets:" +
        device.to_string() + "', 0)); \\echo locked\n";
    std::string cmd = "psql -X -q -At '" + db_.owner_url() + "'";
    // Write mode connects the stream to psql's standard input. The transaction stays open for as
    // long as no commit is sent.
    FILE* psql = ::popen(cmd.c_str(), "w");
    ASSERT_NE(psql, nullptr);
    std::fputs(lock_sql.c_str(), psql);
    // A pipe is buffered by stdio, so without the flush psql might not see the lock statement
    // before the polling begins.
    std::fflush(psql);
    auto lock_held = [&] {
        return db_.query_text(Login::Superuser,
                              "select count(*) from pg_locks where locktype = 'advisory' and "
                              "granted and " +
                                  kThisDatabase) == "1";
    };
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!lock_held() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // The store may start only once the lock is known to be held; otherwise it could take the lock
    // first and finish.
    ASSERT_TRUE(lock_held());

    auto outcome = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto ex = co_await asio::this_coro::executor;
        auto store = runtime::spawn(ex, [&]() -> asio::awaitable<bool> {
            auto c = co_await connect();
            DeviceBinding binding{device, "h"};
            auto secret = password_form("pw");
            auto r = co_await store_ssh(c, *vault_, binding, std::move(secret));
            co_return r.has_value();
        });
        // The store waits on the lock: its backend shows a lock not granted.
        auto waiting = [&] {
            return db_.query_text(Login::Superuser,
                                  "select count(*) from pg_locks where locktype = 'advisory' "
                                  "and not granted and " +
                                      kThisDatabase) == "1";
        };
        auto until = std::chrono::steady_clock::now() + kWaitLimit;
        while (!waiting() && std::chrono::steady_clock::now() < until) {
            // Sleeping on the runtime hands the thread back between polls, unlike the loop above,
            // which runs on the test's own thread.
            co_await runtime::sleep_for(5ms);
        }
        // Sampled before the commit is sent: the lock request is pending, the task is unfinished
        // and no row is visible yet. Together they show the store held back before its write took
        // effect.
        bool was_waiting = waiting() && !store.is_finished() && kinds_of(device).empty();
        // The lock is bound to the transaction, so the commit releases it and the store can go on.
        std::fputs("commit;\n", psql);
        std::fflush(psql);
        // The first dereference reaches the join's result, the second the task's own bool. An
        // expired limit makes the pair's second value false.
        auto stored = co_await runtime::timeout(kWaitLimit, store.join());
        co_return std::pair{was_waiting, stored && **stored};
    }());
    ::pclose(psql);
    EXPECT_TRUE(outcome.first);
    EXPECT_TRUE(outcome.second);
    EXPECT_EQ(kinds_of(device), "ssh_password");
}

// Storing again for the same account must return the same id with the new content, so an id kept
// from the first store stays usable.
TEST_F(Store, SourceSecretKeepsItsRowAcrossStores) {
    auto account = ids::SourceAccountId::make();
    run([&]() -> asio::awaitable<void> {
        auto c = co_await connect();
        auto first = co_await store_source_secret(c, *vault_, account, secret::Secret("one"));
        auto second = co_await store_source_secret(c, *vault_, account, secret::Secret("two"));
        EXPECT_TRUE(first && second);
        EXPECT_EQ(*first, *second);
        auto got = co_await load_source_secret(c, *vault_, *second, account);
        EXPECT_TRUE(got && got->text() == "two");
        // The wrong account removes nothing.
        EXPECT_TRUE(co_await clear_source_secret(c, *second, ids::SourceAccountId::make()));
        // Clearing under another account still reported success, so only loading again shows that
        // the row was kept.
        EXPECT_TRUE(co_await load_source_secret(c, *vault_, *second, account));
        EXPECT_TRUE(co_await clear_source_secret(c, *second, account));
        auto gone = co_await load_source_secret(c, *vault_, *second, account);
        EXPECT_TRUE(!gone && gone.error().kind == Error::Kind::UnknownSourceSecret);
    }());
    EXPECT_EQ(db_.query_text(Login::Owner, "select count(*) from credentials.source_secrets"), "0");
}

}  // namespace
}  // namespace hub::fleet::credentials
