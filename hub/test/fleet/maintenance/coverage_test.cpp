// A window switched on through the API covers a real check's next attempt:
// the beat is stored as maintenance and no notice is queued; switched off,
// the next failure queues its notice.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "fleet/checks/scheduler/attempt.hpp"
#include "fleet/checks/store.hpp"
#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::maintenance {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
namespace attempt = checks::scheduler::attempt;
using pelko::testing::Login;
using pelko::testing::NetnsHost;

// Nothing listens there on the test host: every attempt is refused.
constexpr int kClosedPort = 9;

// Runs attempts directly on the hub's pool while the window is changed through the API, so both
// sides meet in the same database.
class Coverage : public test_support::SignedInApi {
  protected:
    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string sql(std::string_view q) { return db().query_text(Login::Owner, q); }

    // The database's now, to the second: beats must fall in the partitions.
    checks::scheduler::Instant database_now() {
        // The fraction is cut off in SQL before the cast, because a cast to bigint would round and
        // could land in the next second.
        const std::int64_t now =
            std::stoll(sql("select extract(epoch from date_trunc('second', now()))::bigint"));
        return checks::scheduler::Instant(std::chrono::seconds(now));
    }

    // One attempt of the check at `at`; the beat's status, or a failure text.
    static asio::awaitable<std::string> attempt_at(std::shared_ptr<const attempt::Context> context,
                                                   CheckId check, checks::scheduler::Instant at) {
        // Postgres keeps timestamps to the microsecond, so finer digits are dropped before the
        // query.
        const pg::Timestamp now = std::chrono::floor<std::chrono::microseconds>(at);
        auto due = co_await checks::store::due(context->pool, now, 256);
        if (!due) {
            co_return "no due checks";
        }
        // The store may return other due checks too, so the one asked for is picked by id. A check
        // missing from the answer ends in "not due".
        for (auto& d : *due) {
            if (d.id == check) {
                auto tried = attempt::attempt(context, d, at);
                auto outcome = co_await std::move(tried);
                if (auto* recorded = std::get_if<attempt::Recorded>(&outcome)) {
                    // Joins the stored status and the coverage flag, so "maintenance covered"
                    // proves both in one comparison.
                    co_return std::string(::hub::status::stored(recorded->beat.status)) +
                        (recorded->covered ? " covered" : "");
                }
                co_return "not recorded";
            }
        }
        co_return "not due";
    }
};

TEST_F(Coverage, ASwitchedOnWindowOnTheDevicesTagHoldsItsNoticesBack) {
    // Building a network namespace takes privileges on Linux, so the skip has to come before
    // NetnsHost is constructed.
    PELKO_SKIP_UNLESS_ROOT();
    NetnsHost host;
    const auto site = inv::add_site(db(), "lab", "198.51.100.0/24");
    inv::DeviceSeed seed;
    seed.host = host.address();
    seed.tags = {"rack-7"};
    const DeviceId device = inv::add_device(db(), site, "nas", seed);
    const CheckId check = CheckId::make();
    // With no retries and a status of up, the first uncovered failure is enough to turn the check
    // down. The last insert links the check to each channel in the table, which gives a notice
    // somewhere to go.
    db().run_sql(Login::Owner,
                 "insert into checks.checks (id, device_id, type, name, config, interval_seconds, "
                 "retries, status) values ('" +
                     check.to_string() + "', '" + device.to_string() +
                     "', 'tcp', 'nfs', '{\"port\": " + std::to_string(kClosedPort) +
                     ", \"timeoutMs\": 2000}', 60, 0, 'up'); "
                     "insert into notifications.channels (id, name, kind) values "
                     "('00000000-0000-7000-8000-000000000001', 'pager', 'webhook'); "
                     "insert into notifications.check_channels select '" +
                     check.to_string() + "', id from notifications.channels");
    // Taken once, so that the second attempt can be placed exactly one interval later.
    const checks::scheduler::Instant at = database_now();
    with_hub([&]() -> asio::awaitable<void> {
        // The window names the tag rack-7 and neither the device nor the check, so coverage has to
        // be found through the device's tags.
        auto made = co_await post(
            "mutation { createMaintenanceWindow(input: {name: \"rack work\", kind: MANUAL, "
            "timezone: \"UTC\", targets: [{type: TAG, target: \"rack-7\"}]}) { id } }");
        const std::string id(made.at("data").at("createMaintenanceWindow").at("id").as_string());
        // A new manual window starts switched off, so it needs this call before it covers
        // anything.
        auto on = co_await post("mutation { setManualWindowActive(id: \"" + id +
                                "\", active: true) { activeNow } }");
        EXPECT_EQ(json::serialize(on), R"({"data":{"setManualWindowActive":{"activeNow":true}}})");

        auto context = std::make_shared<const attempt::Context>(attempt::Context{
            hub_.pool(), std::nullopt,
            attempt::Probing{nullptr, targets::AddressPolicy{}, std::nullopt, {}}});
        EXPECT_EQ(co_await attempt_at(context, check, at), "maintenance covered");
        EXPECT_EQ(sql("select count(*) from notifications.outbox"), "0");

        auto off = co_await post("mutation { setManualWindowActive(id: \"" + id +
                                 "\", active: false) { activeNow } }");
        EXPECT_EQ(json::serialize(off),
                  R"({"data":{"setManualWindowActive":{"activeNow":false}}})");
        // Sixty seconds is the check's own interval, so it is due again at this instant.
        EXPECT_EQ(co_await attempt_at(context, check, at + std::chrono::seconds(60)), "down");
        // Kinds are joined over all rows, so a lone "down" also shows that one notice was queued;
        // two would read "down down".
        EXPECT_EQ(sql("select string_agg(kind, ' ') from notifications.outbox"), "down");
    });
}

}  // namespace
}  // namespace hub::fleet::maintenance
