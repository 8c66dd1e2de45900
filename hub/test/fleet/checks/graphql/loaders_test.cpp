/*
 * Runs the status, uptime and notification loaders directly on a connection pool, without GraphQL,
 * and checks both what they answer and how many SQL statements a batch costs. The fixture holds a
 * migrated database with one site. A test seeds rows, opens a pool through with_pool(), calls a
 * loader with a list of keys and compares the map that comes back. Where cost matters,
 * reset_statements() must come after the seeding and just before the load, and statements() must
 * be read before anything else runs as the runtime login.
 */
#include "fleet/checks/graphql/loaders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/notifications/observe.hpp"
#include "scalars.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "testing/async.hpp"

namespace hub::fleet::checks::graphql::loaders {
namespace {

namespace asio = boost::asio;
namespace inv = test_support::inventory;
using pelko::testing::Login;
using pelko::testing::run_async;

// The text has to be a date-time that read_date_time() accepts, since its result is dereferenced
// without a check.
uptime::Instant at(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(*scalars::read_date_time(text));
}

class CheckLoaders : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before any test body, because reset_statements() and statements() depend on
        // pg_stat_statements.
        db().count_statements();
        site_ = inv::add_site(db(), "lab", "10.1.0.0/16");
    }

    const pelko::testing::TestDatabase& db() const { return migrated_.database(); }

    // Runs the body as a coroutine on a pool opened with the runtime login, the one whose
    // statements are counted. A co_return inside the body ends only the body, so the pool is still
    // closed afterwards.
    template <class Body>
    void with_pool(Body body) {
        run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, db().runtime_url());
            PELKO_CO_ASSERT(pool.has_value());
            co_await body(*pool);
            pool->close();
        });
    }

    // Statements the hub's login ran on the checks, devices and maintenance
    // tables since the last reset, by their opening words.
    void reset_statements() {
        // In pg_stat_statements_reset a zero for the user or the query means all of them, so this
        // clears the counters of the current database alone and leaves other databases on the
        // server as they are.
        db().run_sql(Login::Superuser,
                     "select pg_stat_statements_reset(0, (select oid from pg_database where "
                     "datname = current_database()), 0)");
    }
    // Sums calls, not distinct statements, so one query text run twice counts as two. The role
    // filter leaves out seeding done as owner and these superuser queries. The inner "select
    // current_user" does run as the runtime login, but it names none of the four schemas and so is
    // not counted. With no matching row the sum is null, which coalesce turns into 0.
    int statements() {
        return std::stoi(db().query_text(
            Login::Superuser,
            "select coalesce(sum(calls), 0) from pg_stat_statements where dbid = (select oid from "
            "pg_database where datname "
            "= current_database()) and userid = (select oid from pg_roles where rolname = '" +
                db().query_text(Login::Runtime, "select current_user") +
                "') and query ~ '(devices|checks|maintenance|notifications)\\.'"));
    }

    test_support::MigratedDatabase migrated_;
    ids::SiteId site_;
};

// Asks for six checks in one batch, so that each rule has to hold for its own check while the
// others are present.
TEST_F(CheckLoaders, StatusesFollowTheRulesOfEachChecksDevice) {
    const DeviceId nas = inv::add_device(db(), site_, "nas");
    inv::DeviceSeed flagged;
    // Maintenance set on the device itself, with no window involved; both checks on this device
    // share it.
    flagged.maintenance = true;
    const DeviceId lab = inv::add_device(db(), site_, "lab", flagged);
    inv::CheckSeed group{.type = "group"};
    const CheckId backups = inv::add_check(db(), nas, "backups", group);
    const CheckId member =
        inv::add_check(db(), nas, "nightly", {.status = "down", .parent = backups});
    const CheckId up = inv::add_check(db(), nas, "ping");
    const CheckId paused = inv::add_check(db(), nas, "old", {.status = "down", .paused = true});
    const CheckId degraded = inv::add_check(db(), lab, "web", {.status = "degraded"});
    const CheckId down = inv::add_check(db(), lab, "disk", {.status = "down"});
    // An id that is made but not stored stands for a deleted check.
    const CheckId gone = CheckId::make();
    // The window names only the group. The member is stored as down and can show Maintenance only
    // if the loader finds its parent, which is not among the keys.
    inv::add_window(db(), "backup work", "UTC", R"({"kind":"manual"})", true,
                    {{"check", backups.to_string()}});
    // An empty `shown` means that the key must be missing from the answer, not that it maps to
    // some default status.
    struct Case {
        const char* what;
        CheckId check;
        std::optional<Status> shown;
    } cases[] = {
        {"a member covered through its group (not asked for)", member, Status::Maintenance},
        {"a check nothing covers", up, Status::Up},
        {"a paused check", paused, Status::Unknown},
        {"degraded on a device in maintenance", degraded, Status::Degraded},
        {"down on a device in maintenance", down, Status::Maintenance},
        {"a deleted check", gone, std::nullopt},
    };
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        std::vector<CheckId> keys;
        for (const Case& c : cases) {
            keys.push_back(c.check);
        }
        auto shown = co_await load_statuses(pool, at("2026-06-02T10:00:00+00:00"), keys);
        PELKO_CO_ASSERT(shown.has_value());
        // The two checks on the flagged device show the rule's edge: down turns into Maintenance,
        // while degraded stays Degraded.
        for (const Case& c : cases) {
            auto found = shown->find(c.check);
            if (c.shown) {
                EXPECT_TRUE(found != shown->end() && found->second == *c.shown) << c.what;
            } else {
                EXPECT_TRUE(found == shown->end()) << c.what;
            }
        }
    });
}

TEST_F(CheckLoaders, ABatchCostsTheSameStatementsAtAnySize) {
    const int kChecks = 500;
    // 250 devices times 2 checks gives the 500. Each check gets a minute bucket one hour before
    // the test's `now` and a day bucket 31 days before it, so the first lies in the Day window and
    // the second only in the Year window.
    db().run_sql(Login::Owner,
                 "insert into devices.devices (id, site_id, name, host, kind, os, "
                 "created_at, updated_at) select gen_random_uuid(), '" +
                     site_.to_string() +
                     "', 'd' || n, 'h' || n, 'server', 'linux', now(), now() from "
                     "generate_series(1, 250) n; "
                     "insert into devices.ssh_settings (device_id, enabled, username, auth) "
                     "select id, true, 'admin', 'password' from devices.devices; "
                     "insert into checks.checks (id, device_id, type, name, status) select "
                     "gen_random_uuid(), d.id, 'icmp', 'c' || n, 'up' from devices.devices d "
                     "cross join generate_series(1, 2) n; "
                     "insert into checks.uptime_minute (check_id, bucket, up_count, down_count, "
                     "degraded_count) select id, '2026-06-02 09:00:00+00', 3, 1, 0 from "
                     "checks.checks; "
                     "insert into checks.uptime_day (check_id, bucket, up_count, down_count, "
                     "degraded_count) select id, '2026-05-02 00:00:00+00', 1, 1, 0 from "
                     "checks.checks");
    std::vector<CheckId> ids;
    for (const std::string& text : [&] {
             std::vector<std::string> out;
             std::string all = db().query_text(
                 Login::Owner, "select string_agg(id::text, ',') from checks.checks");
             // A UUID's text has 36 characters and the separating comma makes 37, so each step
             // lands on the start of the next id.
             for (std::size_t start = 0; start < all.size(); start += 37) {
                 out.push_back(all.substr(start, 36));
             }
             return out;
         }()) {
        ids.push_back(*CheckId::parse(text));
    }
    // Stops the test here if the seeding or the splitting went wrong, since the size checks and
    // ids[0] below rest on this list.
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kChecks));
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        const auto now = at("2026-06-02T10:00:00+00:00");
        reset_statements();
        auto shown = co_await load_statuses(pool, now, ids);
        PELKO_CO_ASSERT(shown.has_value());
        EXPECT_EQ(shown->size(), ids.size());
        // Has to be saved now, because the next reset sets the counters back to zero.
        const int status_statements = statements();
        reset_statements();
        // Two windows for each check make 1000 keys, and each of them must get a ratio of its own.
        std::vector<UptimeKey> keys;
        for (const CheckId& id : ids) {
            keys.push_back({id, UptimeWindow::Day});
            keys.push_back({id, UptimeWindow::Year});
        }
        auto ratios = co_await load_uptimes(pool, now, keys);
        PELKO_CO_ASSERT(ratios.has_value());
        EXPECT_EQ(ratios->size(), keys.size());
        // The minute bucket gives 3 / (3 + 1) = 0.75 and the day bucket 1 / (1 + 1) = 0.5. Were
        // the two added together, both windows would show 4 / 6 instead.
        EXPECT_DOUBLE_EQ(ratios->at({ids[0], UptimeWindow::Day}), 0.75);
        EXPECT_DOUBLE_EQ(ratios->at({ids[0], UptimeWindow::Year}), 0.5);
        EXPECT_EQ(status_statements, 4) << "checks' devices, standings, devices, windows";
        EXPECT_EQ(statements(), 2) << "one on the minute table, one on the day table";
    });
}

// Covers a check with two channels, one with a single channel and its own resend setting, one with
// neither, and an id that is not stored.
TEST_F(CheckLoaders, NotificationChoicesListChannelsByNameForEveryCheck) {
    const DeviceId nas = inv::add_device(db(), site_, "nas");
    const CheckId a = inv::add_check(db(), nas, "a");
    const CheckId b = inv::add_check(db(), nas, "b");
    const CheckId bare = inv::add_check(db(), nas, "bare");
    const CheckId gone = CheckId::make();
    db().run_sql(Login::Owner,
                 "insert into notifications.channels (id, name, kind, secrets) values "
                 "('00000000-0000-7000-8000-000000000001', 'zulip', 'webhook', '\\x01'), "
                 "('00000000-0000-7000-8000-000000000002', 'Alerts', 'ntfy', null); "
                 "insert into notifications.check_channels (check_id, channel_id) values ('" +
                     a.to_string() + "', '00000000-0000-7000-8000-000000000001'), ('" +
                     a.to_string() + "', '00000000-0000-7000-8000-000000000002'), ('" +
                     b.to_string() +
                     "', '00000000-0000-7000-8000-000000000001'); "
                     "insert into notifications.check_settings (check_id, resend_every_beats) "
                     "values ('" +
                     b.to_string() + "', 7)");
    with_pool([&](pg::Pool pool) -> asio::awaitable<void> {
        reset_statements();
        std::vector<CheckId> keys{a, b, bare, gone};
        auto choices = co_await notifications::observe::for_checks(pool, keys);
        // Written out instead of asserted, so that the failure also prints the database's own
        // message when there is one.
        if (!choices) {
            ADD_FAILURE() << notifications::describe(choices.error()) << " "
                          << (choices.error().database ? choices.error().database->message : "");
            co_return;
        }
        // Unlike load_statuses(), which leaves a deleted check out, this answers every key: the
        // bare check and the unknown id both get an empty choice.
        EXPECT_EQ(choices->size(), 4U);
        // Joins the names with a space after each. The zulip channel has stored secrets, so it
        // would read "zulip(sealed) " if the query carried them along.
        const auto names = [&](CheckId id) {
            std::string out;
            for (const auto& c : choices->at(id).channels) {
                out += c.name + (c.secrets ? "(sealed)" : "") + " ";
            }
            return out;
        };
        // zulip has the lower id and was inserted first, so this order can only come from sorting
        // by name.
        EXPECT_EQ(names(a), "Alerts zulip ") << "byte order, and never the sealed secrets";
        EXPECT_EQ(names(b), "zulip ");
        EXPECT_EQ(choices->at(a).resend_every_beats, 0);
        EXPECT_EQ(choices->at(b).resend_every_beats, 7);
        EXPECT_EQ(names(bare), "");
        EXPECT_EQ(names(gone), "");
        // Read before the loader below runs, since its statements would be added to the count.
        EXPECT_EQ(statements(), 3) << "links, settings, channels";
        db().run_sql(Login::Owner, "update notifications.channels set kind = 'ntfy'");
        // The same choices through the loader object, one key at a time. The outer result tells
        // whether the load succeeded, the inner one whether the key has a value.
        NotificationChoices loader(pool);
        auto one = co_await loader.load(a);
        PELKO_CO_ASSERT(one.has_value() && one->has_value());
        EXPECT_EQ((*one)->channels.size(), 2U);
    });
}

}  // namespace
}  // namespace hub::fleet::checks::graphql::loaders
