/*
 * Gives collector tests a database, a vault, a clock and a feed that they share for the length of
 * one test. The constructor adds the operator and the site, and add() then stores a device with
 * its host key and password, so it has to run before a collection of that device. with_pool() runs
 * a coroutine over a new pool, and context() joins that pool to the shared parts for the
 * collector. Direct SQL goes in as the owner, while pools connect through the runtime URL.
 */
#pragma once

// A migrated database with a site and devices whose metrics come over SSH,
// each with the accepted host key and password of an SSH test host, and the
// collector's context over a pool of it.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "fleet/credentials/credentials.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/metrics/collector/collection.hpp"
#include "fleet/trust/store.hpp"
#include "support/graphql_hub.hpp"
#include "support/inventory.hpp"
#include "support/manual_clock.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::metrics::collector::test {

namespace asio = boost::asio;
using pelko::testing::Login;

// Returns the key in the second field of a line such as "type AAAA comment": first is 5, the next
// space is at 9, and the 4 characters between are decoded. Without a third field the length is
// huge and substr stops at the end of the line. The result is used unchecked, so the line must
// hold a valid key.
inline trust::public_key::PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    return *trust::public_key::PublicKey::from_base64(
        line.substr(first, line.find(' ', first) - first));
}

class CollectorTest : public ::testing::Test {
  protected:
    CollectorTest() {
        // This operator has the id that add() later gives as the one who accepted the host key.
        db_.run_sql(Login::Owner,
                    std::string("insert into access.operators (id, username, password_hash, "
                                "created_at) values ('") +
                        std::string(test_support::test_operator_id) + "', 'op', 'x', now())");
        site_ = test_support::inventory::add_site(db_.database(), "lab", "198.51.100.0/24");
        std::array<std::uint8_t, 32> key{};
        key[0] = 9;
        // add() seals passwords with this vault and context() hands the same one to the collector,
        // which could not open them with another key.
        vault_ = credentials::vault::Vault::from_key(key);
    }

    // Tests fill this by position, as in address, key line, password, os, ssh_enabled, so a field
    // put in the middle would shift their values.
    struct Seed {
        std::string host;
        std::string host_key_line;  // of the key to accept
        std::string password;
        std::string os = "linux";
        bool ssh_enabled = true;
        std::string username = "alice";
    };

    // Writes the device row first, because the host key and the secret both refer to its id. Each
    // call opens and closes its own pool, so it is called outside with_pool().
    ids::DeviceId add(const std::string& name, const Seed& seed) {
        test_support::inventory::DeviceSeed d;
        d.host = seed.host;
        d.os = seed.os;
        d.ssh_enabled = seed.ssh_enabled;
        d.ssh_username = seed.username;
        const auto id = test_support::inventory::add_device(db_.database(), site_, name, d);
        db_.run_sql(Login::Owner, "update devices.devices set metrics_source = 'ssh' where id = '" +
                                      id.to_string() + "'");
        with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
            auto tx = co_await pool.begin();
            PELKO_CO_ASSERT(tx.has_value());
            const auto who = *ids::OperatorId::parse(test_support::test_operator_id);
            const trust::StoredTime seen{std::chrono::seconds(1'700'000'000)};
            trust::HostKey accepted{key_in(seed.host_key_line), seen};
            auto put = co_await trust::put_host_key(*tx, std::move(accepted), id, who, seen);
            PELKO_CO_ASSERT(put.has_value());
            // The host key is committed before another connection is taken for the secret, so that
            // connection can already see it.
            PELKO_CO_ASSERT((co_await tx->commit()).has_value());
            auto db = co_await pool.acquire();
            PELKO_CO_ASSERT(db.has_value());
            // The binding takes the same id and host as the device row; a secret bound to some
            // other host would not belong to this device.
            credentials::DeviceBinding binding(id, seed.host);
            credentials::ssh::SshSecret secret(
                credentials::ssh::Password{credentials::secret::Secret(seed.password)});
            auto stored = co_await credentials::store_ssh(*db, *vault_, binding, std::move(secret));
            PELKO_CO_ASSERT(stored.has_value());
        });
        return id;
    }

    // Returns once the body has finished or the limit has passed, so a test can read its results
    // on the next line. The body gets its own copy of the pool handle, and the pool is closed
    // after it.
    template <class Body>
    void with_pool(Body body, std::chrono::milliseconds limit = pelko::testing::kAsyncLimit) {
        pelko::testing::run_async(
            [&](asio::any_io_executor ex) -> asio::awaitable<void> {
                auto pool = co_await pg::Pool::connect(ex, db_.runtime_url());
                PELKO_CO_ASSERT(pool.has_value());
                co_await body(*pool);
                pool->close();
            },
            limit);
    }

    // Every context shares feed_ and clock_, so a receiver subscribed once hears collections from
    // later contexts too. The event bus is new in each call.
    std::shared_ptr<const Context> context(pg::Pool pool) const {
        return std::make_shared<const Context>(Context{
            Collecting{vault_, {}}, kGpuBudget, std::move(pool), feed_, events::Bus(64), clock_});
    }

    // Reads the row afresh each time, so a second round sees what the first one changed. It throws
    // on failure because it has no device to return.
    static asio::awaitable<devices::Device> device(pg::Pool pool, ids::DeviceId id) {
        auto d = co_await devices::get(std::move(pool), id);
        if (!d) {
            throw std::runtime_error("the test's device cannot be read");
        }
        co_return std::move(*d);
    }

    std::string query(const std::string& sql) const { return db_.query_text(Login::Owner, sql); }

    // Declared first, so it is ready before the constructor body uses it and is destroyed after
    // the members below it.
    test_support::MigratedDatabase db_;
    ids::SiteId site_;
    std::shared_ptr<const credentials::vault::Vault> vault_;
    // Starts at the present time cut to whole seconds, so no fraction is left over when times are
    // compared or stored.
    std::shared_ptr<hub::test::ManualClock> clock_ = std::make_shared<hub::test::ManualClock>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    feed::Feed feed_ = feed::Feed::make();
};

}  // namespace hub::fleet::metrics::collector::test
