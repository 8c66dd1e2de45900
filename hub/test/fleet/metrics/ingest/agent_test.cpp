// A metrics agent against the built hub: the Node.js peer agent enrols with
// a code, pushes its host's readings, renews and finds its old token refused
// once the new one was used; the agent routes are served behind the request
// gate, and what the agent pushed is stored.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <string>

#include "agent_core/wire/secrets.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "testing/node.hpp"

namespace hub::fleet::metrics::ingest {
namespace {

namespace json = boost::json;
namespace inv = test_support::inventory;
using pelko::testing::Login;

constexpr std::chrono::seconds kStartLimit{40};
constexpr std::chrono::seconds kStopLimit{20};

std::string file_with(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name + std::to_string(::getpid());
    std::ofstream(path) << text << "\n";
    return path;
}

// The address of a "hub started" line, or nothing.
std::optional<std::string> listening(const std::string& line) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) {
        return std::nullopt;
    }
    const auto* fields = v.as_object().if_contains("fields");
    if (fields == nullptr || !fields->is_object()) {
        return std::nullopt;
    }
    const auto* m = fields->as_object().if_contains("message");
    const auto* at = fields->as_object().if_contains("listen");
    if (m == nullptr || !m->is_string() || m->as_string() != "hub started" || at == nullptr ||
        !at->is_string()) {
        return std::nullopt;
    }
    return std::string(at->as_string());
}

TEST(AgentWhileServing, EnrolsPushesAndRenewsThroughTheGate) {
    test_support::MigratedDatabase db;
    const auto site = inv::add_site(db.database(), "home", "10.9.0.0/16");
    const auto nas = inv::add_device(db.database(), site, "nas");
    std::array<std::uint8_t, 16> bytes{};
    ASSERT_EQ(RAND_bytes(bytes.data(), bytes.size()), 1);
    auto code = agent_core::wire::EnrolmentCode::from_random(bytes);
    std::string digest;
    for (auto b : code.digest()) {
        digest += fmt::format("{:02x}", b);
    }
    db.run_sql(Login::Owner, fmt::format("insert into metrics.enrolments (code_sha256, device_id, "
                                         "expires_at) values (decode('{}', 'hex'), '{}', now() + "
                                         "interval '15 minutes')",
                                         digest, nas.to_string()));

    const std::string url = file_with("pelko-agent-url-", db.runtime_url());
    const std::string key =
        file_with("pelko-agent-key-", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    test_support::Running hub(test_support::hub_binary, {},
                              {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url,
                               "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key});
    auto started = hub.wait_for_line([](const std::string& l) { return listening(l).has_value(); },
                                     kStartLimit);
    ASSERT_TRUE(started) << hub.wait(kStopLimit).err;
    const std::string address = *listening(*started);

    json::object input{{"hub", "http://" + address},
                       {"code", std::string(code.text())},
                       {"device", nas.to_string()}};
    auto out = pelko::testing::run_node_file(
        std::string(PELKO_SOURCE_DIR) + "/tools/peers/metrics-agent.mjs", json::serialize(input));
    ASSERT_TRUE(out);
    const json::value answers = json::parse(*out);
    EXPECT_EQ(json::serialize(answers.at("enrol")),
              R"({"status":200,"type":"application/json","cache":"no-store",)"
              R"("keys":["device","deviceName","token","expiresAt"]})");
    EXPECT_EQ(answers.at("device").as_string(), nas.to_string());
    EXPECT_EQ(json::serialize(answers.at("renew")),
              R"({"status":200,"keys":["token","expiresAt"]})");
    EXPECT_EQ(json::serialize(answers.at("pushes")), "[204,204,204]");
    EXPECT_EQ(json::serialize(answers.at("old")),
              R"({"status":401,"body":{"error":"TOKEN_REFUSED"}})");

    EXPECT_EQ(db.query_text(Login::Owner,
                            "select string_agg(kind, ' ' order by kind) from metrics.series"),
              "load_1 memory_percent uptime_seconds");
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from metrics.samples"), "9");
    EXPECT_EQ(db.query_text(Login::Owner, "select name || ' ' || version from metrics.tools"),
              "git 2.39");
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select count(*) from events.event_log where message = 'The agent on "
                            "nas enrolled; its metrics now come from the agent.'"),
              "1");
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select count(*) from events.event_log where message = 'Refused an "
                            "agent push from 127.0.0.1: TOKEN_REFUSED.' and device_id is null"),
              "1");

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(kStopLimit).status, 0);
    std::remove(url.c_str());
    std::remove(key.c_str());
}

}  // namespace
}  // namespace hub::fleet::metrics::ingest
