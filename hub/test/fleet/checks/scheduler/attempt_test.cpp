#include "fleet/checks/scheduler/attempt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "fleet/checks/store/sealed.hpp"
#include "runtime/runtime.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"

// GCC 12 mistakes the coroutine frame's own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hub::fleet::checks::scheduler::attempt {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;

class Attempts : public ::testing::Test {
  protected:
    void SetUp() override {
        site_ = inv::add_site(db(), "lab", "10.1.0.0/16");
        const std::int64_t now = std::stoll(db().query_text(
            Login::Owner, "select extract(epoch from date_trunc('second', now()))::bigint"));
        at_ = Instant(std::chrono::seconds(now));
        std::array<std::uint8_t, 32> key{};
        key.fill(3);
        vault_ = credentials::vault::Vault::from_key(key);
    }
    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }
    std::string sql(std::string_view q) const { return db().query_text(Login::Owner, q); }

    std::vector<Attempted> attempts(std::vector<Due> dues) {
        std::vector<Attempted> out;
        runtime::Runtime rt({.workers = 1});
        rt.block_on([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            if (!pool) {
                ADD_FAILURE() << "no pool";
                co_return;
            }
            auto context = std::make_shared<const Context>(Context{
                *pool, std::nullopt, Probing{vault_, targets::AddressPolicy{}, std::nullopt, {}}});
            for (std::size_t i = 0; i < dues.size(); ++i) {
                auto one = attempt(context, dues[i], at_ + std::chrono::seconds(i));
                out.push_back(co_await std::move(one));
            }
            pool->close();
        }());
        return out;
    }

    test_support::MigratedDatabase migrated_;
    ids::SiteId site_;
    Instant at_;
    std::shared_ptr<const credentials::vault::Vault> vault_;
};

TEST_F(Attempts, StoresTheFailureOfWhatCannotBeProbed) {
    const DeviceId nas = inv::add_device(db(), site_, "nas");
    const CheckId push = inv::add_check(db(), nas, "backup", {.type = "push"});
    const CheckId broken = inv::add_check(db(), nas, "broken", {.type = "tcp"});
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
    ASSERT_EQ(outcomes.size(), 3U);
    EXPECT_TRUE(std::holds_alternative<Recorded>(outcomes[0]));
    EXPECT_TRUE(std::holds_alternative<Recorded>(outcomes[1]));
    ASSERT_TRUE(std::holds_alternative<Failed>(outcomes[2]));
    EXPECT_FALSE(std::get<Failed>(outcomes[2]).probed) << "no result was made";
    EXPECT_EQ(sql("select string_agg(c.name || ' ' || h.status || ' ' || h.message, ' | ' order "
                  "by c.name) from checks.heartbeats h join checks.checks c on c.id = "
                  "h.check_id"),
              "backup down no push received | broken down the configuration is not valid");
}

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
    auto sealed = store::sealed::seal_snmp(*vault_, id, {snmp, "switch1.example"}, secrets);
    ASSERT_TRUE(sealed.has_value());
    std::string hex;
    for (std::uint8_t b : *sealed) {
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
    EXPECT_EQ(sql("select string_agg(message, ' | ' order by at) from checks.heartbeats"),
              "the device host changed after the SNMP secrets were entered, so they are not "
              "sent: enter the community or the v3 passwords again | a secret of the "
              "configuration is missing");
    EXPECT_EQ(sql("select (secrets_sealed is null)::text from checks.checks"), "true");
    EXPECT_EQ(sql("select string_agg(severity || ' ' || message, ' | ') from events.event_log"),
              "warning Check uptime on core stopped: the device host changed after its SNMP "
              "secrets were entered, so the hub removed them and sends nothing. Enter the "
              "community or the v3 passwords again");
}

}  // namespace
}  // namespace hub::fleet::checks::scheduler::attempt
