// A page of devices costs the same statements whatever its size: the list
// and its count, then one batch per loader, never one read per device.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <map>
#include <sstream>
#include <string>

#include "support/inventory.hpp"
#include "support/signed_in_api.hpp"

namespace hub::fleet::devices {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using test_support::Login;

constexpr int kDevices = 210;

// Every field the device object has, standing and settings included.
std::string page_query(int first) {
    return "{ devices(first: " + std::to_string(first) +
           ") { totalCount pageInfo { hasNextPage endCursor } edges { cursor node { id name "
           "host ip kind os distribution tags maintenance status day: uptime(window: DAY) "
           "week: uptime(window: WEEK) site { id name subnet wakeRelay { name } } ssh { enabled "
           "port username auth credentialStored } rdp { enabled port username domain security "
           "ignoreCertificate resizeMethod audioOut microphone sharedDrive credentialStored } vnc "
           "{ enabled port username credentialStored } macAddress metricsSource sessionLimit "
           "transfer { upload download copy paste } accessWarnings createdAt updatedAt readings { "
           "at "
           "cpuPercent otherDrives vramGpu { index } } gpus { index name } metricsStale "
           "webInterfaces { id url } webInterfaceSuggestions { checkId url } } } } }";
}

class StatementBudget : public test_support::SignedInApi {
  protected:
    void SetUp() override {
        SignedInApi::SetUp();
        // The batches of a page must each gather every device of it; on a
        // slow build 10 ms may end a window before the page's last field.
        hub_.loaders.window = std::chrono::milliseconds(250);
        const auto& db = hub_.database().database();
        db.count_statements();
        runtime_ = db.query_text(Login::Runtime, "select current_user");
        const ids::SiteId site = inv::add_site(db, "lab", "10.1.0.0/16");
        std::string relay;
        for (int i = 0; i < kDevices; ++i) {
            inv::DeviceSeed seed;
            seed.host = "host-" + std::to_string(i) + ".lab";  // no stored address
            seed.tags = {"t" + std::to_string(i % 3)};
            const ids::DeviceId d = inv::add_device(db, site, "d" + std::to_string(1000 + i), seed);
            inv::CheckSeed check;
            check.resolved_ip = "192.0.2.1";
            check.last_beat_at = "2026-01-01 00:00:00+00";
            inv::add_check(db, d, "ping", check);
            if (relay.empty()) {
                relay = d.to_string();
            }
        }
        db.run_sql(Login::Owner, "update devices.sites set wake_relay_device_id = '" + relay + "'");
        // Every device has a fresh sample, a GPU, a drive, an interface and an
        // HTTP check, and its agent is asked about, so each loader reads.
        const std::int64_t now = std::stoll(db.query_text(
            Login::Owner, "select extract(epoch from date_trunc('second', now()))::bigint"));
        clock_.set(clock::Instant{std::chrono::seconds{now}});
        const std::string at = "to_timestamp(" + std::to_string(now - 5) + ")";
        db.run_sql(
            Login::Owner,
            "update devices.devices set metrics_source = 'agent'; select "
            "metrics.ensure_day_partition(" +
                at +
                "); insert into metrics.series (id, device_id, "
                "kind, label, created_at) select gen_random_uuid(), id, 'cpu_percent', '', now() "
                "from "
                "devices.devices; insert into metrics.samples (series_id, at, value) select id, " +
                at +
                ", 1 from metrics.series; insert into metrics.gpus (device_id, index, name, "
                "vendor) "
                "select id, 0, 'gpu', 'nvidia' from devices.devices; insert into metrics.drives "
                "(device_id, name, kind, size_bytes, mounts, found_at) select id, 'sda', 'ssd', 1, "
                "'{/}', now() from devices.devices; insert into web_interfaces.interfaces (id, "
                "device_id, label, url, open_in, created_at) select gen_random_uuid(), id, 'ui', "
                "'https://ui.example/', 'pelko_tab', now() from devices.devices; insert into "
                "checks.checks (id, device_id, type, name, status, config) select "
                "gen_random_uuid(), "
                "id, 'http', 'web', 'up', '{\"url\": \"https://web.example/\"}' from "
                "devices.devices");
    }

    void reset() {
        hub_.database().database().run_sql(
            Login::Superuser,
            "select pg_stat_statements_reset(0, (select oid from pg_database where datname = "
            "current_database()), 0)");
    }

    // Each statement on the inventory's and its owners' tables that the hub's
    // login ran since the reset, with its calls. (Sign-in reads and the set-up
    // of a newly opened pool connection are not the page's.) A statement is
    // told by its query id and named by the first text seen for that id: the
    // text is stored when the entry is made, which for a statement a pool
    // connection prepared before the reset is at its run, constants and all.
    std::map<std::string, std::string> statements() {
        const std::string rows = hub_.database().database().query_text(
            Login::Superuser,
            "select coalesce(string_agg(calls || ' ' || queryid || ' ' || query, E'\\n' order "
            "by query), '') from "
            "pg_stat_statements where dbid = (select oid from pg_database where datname = "
            "current_database()) and userid = (select oid from pg_roles where rolname = '" +
                runtime_ +
                "') and query ~ "
                "'(devices|checks|maintenance|credentials|metrics|web_interfaces)\\.'");
        std::map<std::string, std::string> out;
        std::istringstream lines(rows);
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            const auto id_end = line.find(' ', space + 1);
            const auto& text = texts_
                                   .try_emplace(line.substr(space + 1, id_end - space - 1),
                                                line.substr(id_end + 1))
                                   .first->second;
            out[text] = line.substr(0, space);
        }
        return out;
    }

    static std::string calls_of(const std::map<std::string, std::string>& all,
                                std::string_view start) {
        std::string calls;
        for (const auto& [query, n] : all) {
            if (query.starts_with(start)) {
                calls += (calls.empty() ? "" : "+") + n;
            }
        }
        return calls;
    }

    std::string runtime_;
    std::map<std::string, std::string> texts_;  // by query id
};

TEST_F(StatementBudget, APageCostsTheSameStatementsAtEverySize) {
    std::map<int, std::map<std::string, std::string>> seen;
    with_hub([&]() -> asio::awaitable<void> {
        auto warm = co_await post(page_query(200));
        EXPECT_FALSE(warm.as_object().contains("errors")) << json::serialize(warm);
        for (int first : {1, 50, 200}) {
            reset();
            auto answer = co_await post(page_query(first));
            EXPECT_FALSE(answer.as_object().contains("errors")) << json::serialize(answer);
            EXPECT_EQ(answer.at("data").at("devices").at("edges").as_array().size(),
                      static_cast<std::size_t>(first));
            seen[first] = statements();
        }
    });
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[1], seen[50]);
    EXPECT_EQ(seen[50], seen[200]);
    const auto& s = seen[200];
    // The page, then the page's devices by id twice (the relays' and the
    // statuses' records): never the whole list, whose cost grows with the
    // fleet.
    EXPECT_EQ(calls_of(s, "SELECT d.id, d.site_id"), "1+2");
    EXPECT_EQ(calls_of(s, "SELECT count(*) FROM devices.devices"), "1");
    EXPECT_EQ(calls_of(s, "SELECT id, name, subnet, wake_relay_device_id FROM devices.sites"), "1");
    EXPECT_EQ(calls_of(s, "SELECT id, device_id, parent_id, type, paused, status"), "1");
    EXPECT_EQ(calls_of(s, "SELECT w.id, w.name"), "1");
    EXPECT_EQ(calls_of(s, "SELECT c.device_id, sum(u.up_count)"), "1+1");  // one per window
    EXPECT_EQ(calls_of(s, "SELECT DISTINCT ON (device_id) device_id, resolved_ip"), "1");
    EXPECT_EQ(calls_of(s, "SELECT DISTINCT device_id FROM credentials.secrets"), "3");
    // ReadingsOf: the latest samples, then the drives.
    EXPECT_EQ(calls_of(s, "SELECT s.device_id, s.kind, s.label, l.at"), "1");
    EXPECT_EQ(calls_of(s, "SELECT device_id, name, kind, size_bytes, mounts"), "1");
    EXPECT_EQ(calls_of(s, "SELECT device_id, index, name, vendor, has_vram"), "1");
    EXPECT_EQ(calls_of(s, "SELECT d FROM unnest"), "1");
    // WebInterfacesOf's read, and SuggestionsOf's three.
    EXPECT_EQ(calls_of(s, "SELECT i.id, i.device_id"), "2");
    EXPECT_EQ(calls_of(s, "SELECT device_id, id, config ->> "), "1");
    EXPECT_EQ(calls_of(s, "SELECT check_id FROM web_interfaces.dismissed"), "1");
}

}  // namespace
}  // namespace hub::fleet::devices
