// The scheduler as the built hub runs it: serving starts it, a new check on
// a namespace host is given a due time within its interval and probed, its
// beat is stored, and the device it lifts is announced in the event log.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::scheduler {
namespace {

namespace json = boost::json;
namespace inv = test_support::inventory;
using test_support::Login;

constexpr std::chrono::seconds kStartLimit{40};
constexpr std::chrono::seconds kStopLimit{20};
// A new 10 s check runs within one interval of the first pass.
constexpr std::chrono::seconds kBeatLimit{40};
constexpr std::uint16_t kPort = 7070;

std::string file_with(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
    std::ofstream(path) << text << "\n";
    return path;
}

bool hub_started(const std::string& line) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) {
        return false;
    }
    const auto* fields = v.as_object().if_contains("fields");
    const auto* m =
        fields && fields->is_object() ? fields->as_object().if_contains("message") : nullptr;
    return m != nullptr && m->is_string() && m->as_string() == "hub started";
}

// Waits until the query's text is `expected`; gives the last text read.
std::string settled(const test_support::MigratedDatabase& db, const std::string& query,
                    const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + kBeatLimit;
    std::string got = db.query_text(Login::Owner, query);
    while (got != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = db.query_text(Login::Owner, query);
    }
    return got;
}

TEST(SchedulerWhileServing, ProbesANewCheckAndAnnouncesTheDeviceItLifts) {
    PELKO_SKIP_UNLESS_ROOT();
    pelko::testing::NetnsHost host;
    host.spawn(fmt::format(
        "exec node -e \"require('net').createServer(s => s.end()).listen({}, '0.0.0.0')\"", kPort));
    ASSERT_TRUE(pelko::testing::wait_for_listener(host, kPort));

    test_support::MigratedDatabase db;
    const auto site = inv::add_site(db.database(), "home", "198.51.100.0/24");
    inv::DeviceSeed seed;
    seed.host = host.address();
    const auto nas = inv::add_device(db.database(), site, "nas", seed);
    // Stored down, so the device starts down; no due time yet.
    db.run_sql(Login::Owner,
               fmt::format("insert into checks.checks (id, device_id, type, name, config, "
                           "interval_seconds, retries, status) values (gen_random_uuid(), '{}', "
                           "'tcp', 'web', '{{\"port\": {}, \"timeoutMs\": 2000}}', 10, 0, 'down')",
                           nas.to_string(), kPort));

    const std::string url = file_with("pelko-sched-url-", db.runtime_url());
    const std::string key =
        file_with("pelko-sched-key-", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    test_support::Running hub(test_support::hub_binary, {},
                              {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
                               "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key});
    ASSERT_TRUE(hub.wait_for_line(hub_started, kStartLimit)) << hub.wait(kStopLimit).err;

    EXPECT_EQ(settled(db,
                      "select string_agg(h.status || ' ' || (h.response_time_ms is not null) || "
                      "' ' || c.status, ' | ') from checks.heartbeats h join checks.checks c on "
                      "c.id = h.check_id",
                      "up true up"),
              "up true up")
        << "one beat within the first interval";
    EXPECT_EQ(settled(db,
                      "select string_agg(severity || ' ' || message, ' | ') from "
                      "events.event_log where source = 'check'",
                      "info nas is Up"),
              "info nas is Up");

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(kStopLimit).status, 0);
    std::remove(url.c_str());
    std::remove(key.c_str());
}

}  // namespace
}  // namespace hub::fleet::checks::scheduler
