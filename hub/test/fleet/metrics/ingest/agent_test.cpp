// Metrics agents against the built hub: the Node.js peer agent enrols with
// a code, pushes its host's readings, renews and finds its old token refused
// once the new one was used; the agent routes are served behind the request
// gate, and what the agent pushed is stored. A fleet pushing at once shares
// the hub's one pool with the operators and never takes more of it than its
// permits.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/wire.hpp"
#include "agent_core/wire/secrets.hpp"
#include "fleet/access/tokens.hpp"
#include "fleet/metrics/ingest/turns.hpp"
#include "support/curl.hpp"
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

// The built hub on loopback over the test database, letting loopback
// clients in, with the two files it reads its settings from.
class ServedHub {
  public:
    explicit ServedHub(const std::string& database_url)
        : url_(file_with("pelko-agent-url-", database_url)),
          key_(file_with("pelko-agent-key-", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")),
          hub_(test_support::hub_binary, {},
               {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url_,
                "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key_}) {
        const auto started = hub_.wait_for_line(
            [](const std::string& l) { return listening(l).has_value(); }, kStartLimit);
        if (started) {
            address = *listening(*started);
        }
    }
    ~ServedHub() {
        std::remove(url_.c_str());
        std::remove(key_.c_str());
    }
    ServedHub(const ServedHub&) = delete;
    ServedHub& operator=(const ServedHub&) = delete;

    // What it wrote on standard error by its end: why it did not start.
    std::string failure() { return hub_.wait(kStopLimit).err; }
    // Ends it as the service manager does; its exit status.
    int stop() {
        hub_.signal(SIGTERM);
        return hub_.wait(kStopLimit).status;
    }

    std::string address;  // empty when it did not start

  private:
    std::string url_;
    std::string key_;
    test_support::Running hub_;
};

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

    ServedHub hub(db.runtime_url());
    ASSERT_FALSE(hub.address.empty()) << hub.failure();
    const std::string address = hub.address;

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

    EXPECT_EQ(hub.stop(), 0);
}

using Answer = test_support::CurlAnswer;
using test_support::curl;

// Waits for `done` until the limit passes; polls, it sleeps for no event.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a poll interval
    }
    return done();
}

// A psql session of the owner holding a lock in an open transaction until
// released; it names itself once the lock is taken.
class Holder {
  public:
    Holder(const test_support::MigratedDatabase& db, const std::string& statement) {
        psql_ = popen(
            ("psql -X -q -v ON_ERROR_STOP=1 '" + db.owner_url() + "' >/dev/null 2>&1").c_str(),
            "w");
        if (psql_ == nullptr) {
            return;
        }
        std::fputs(
            ("begin;\n" + statement + "\nset application_name = 'pelko-lock-holder';\n").c_str(),
            psql_);
        std::fflush(psql_);
        held_ = eventually([&] {
            return db.query_text(Login::Owner,
                                 "select count(*) from pg_stat_activity where datname = "
                                 "current_database() and application_name = "
                                 "'pelko-lock-holder' and state = 'idle in transaction'") == "1";
        });
    }
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool held() const { return held_; }
    void release() {
        if (psql_ != nullptr) {
            std::fputs("commit;\n", psql_);
            pclose(psql_);
            psql_ = nullptr;
        }
    }

  private:
    FILE* psql_ = nullptr;
    bool held_ = false;
};

// The most connections the hub may hold at once, whatever its clients do.
constexpr int kHubConnections = 10;
constexpr std::string_view kOperator = "01900000-0000-7000-8000-0000000000c1";

// Sixteen devices push at once while their writes wait on a lock, and an
// operator's requests come in beside them: the pushes that got a permit hold
// a connection each, the others are answered unavailable once the permit
// wait is over, the operator is answered all along, and the hub's login
// never has more connections than its one pool.
TEST(AgentWhileServing, AFleetPushingLeavesTheOperatorsThePoolAndHoldsNoMoreThanIt) {
    constexpr int kAgents = 16;
    constexpr int kOperatorRequests = 12;
    test_support::MigratedDatabase db;
    db.run_sql(Login::Owner, fmt::format("insert into access.operators (id, username, "
                                         "password_hash, created_at) values ('{}', 'alice', "
                                         "'x', now())",
                                         kOperator));
    std::array<std::uint8_t, 32> login_bytes{};
    login_bytes.fill(7);
    const std::string login(access::tokens::Token::from_random(login_bytes).text());
    db.run_sql(Login::Owner, fmt::format("insert into access.api_tokens (id, operator_id, "
                                         "token_hash, kind, scope, expires_at, created_at) values "
                                         "(gen_random_uuid(), '{}', sha256(decode(repeat('07', "
                                         "32), 'hex')), 'login', 'write', now() + interval '1 "
                                         "day', now())",
                                         kOperator));
    const auto site = inv::add_site(db.database(), "rack", "10.8.0.0/16");
    struct Agent {
        DeviceId device;
        std::string token;
    };
    std::vector<Agent> agents;
    for (int i = 0; i < kAgents; ++i) {
        const DeviceId device = inv::add_device(db.database(), site, fmt::format("node{}", i));
        std::array<std::uint8_t, agent_core::wire::AgentToken::random_bytes> bytes{};
        bytes.fill(static_cast<std::uint8_t>(i + 1));
        auto token = agent_core::wire::AgentToken::from_random(bytes);
        std::string digest;
        for (auto b : token.digest()) {
            digest += fmt::format("{:02x}", b);
        }
        db.run_sql(Login::Owner,
                   fmt::format("update devices.devices set metrics_source = 'agent' where id = "
                               "'{0}'; insert into metrics.agents (device_id, token_sha256, "
                               "expires_at) values ('{0}', decode('{1}', 'hex'), now() + "
                               "interval '1 day')",
                               device.to_string(), digest));
        agents.push_back({device, std::string(token.text())});
    }

    ServedHub hub(db.runtime_url());
    ASSERT_FALSE(hub.address.empty()) << hub.failure();
    const std::string address = hub.address;

    // The hub's connections, seen by the superuser (who sees every login's).
    const auto connections = [&] {
        return std::stoi(db.query_text(Login::Superuser,
                                       "select count(*) from pg_stat_activity where datname = "
                                       "current_database() and usename = 'pelko_hub'"));
    };
    const auto waiting = [&] {
        return std::stoi(db.query_text(Login::Superuser,
                                       "select count(*) from pg_stat_activity where datname = "
                                       "current_database() and usename = 'pelko_hub' and "
                                       "wait_event_type = 'Lock'"));
    };
    // What those wait with, to show on a failure.
    const auto waiting_for = [&] {
        return db.query_text(Login::Superuser,
                             "select string_agg(left(query, 100), E'\\n') from pg_stat_activity "
                             "where datname = current_database() and usename = 'pelko_hub' and "
                             "wait_event_type = 'Lock'");
    };

    // Two values of each device's two series, at instants it has not sent.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto last = now - now.time_since_epoch() % std::chrono::seconds(10);
    const std::string a = agent_core::wire::times::serialize(last - std::chrono::seconds(10));
    const std::string b = agent_core::wire::times::serialize(last);
    const auto push = [&](const Agent& agent, int from) {
        const std::string body =
            R"({"device":")" + agent.device.to_string() +
            R"(","series":[{"kind":"cpu_percent"},{"kind":"disk_percent","label":"/"}],)"
            R"("points":[{"at":")" +
            a + R"(","mean":[40,70]},{"at":")" + b + R"(","mean":[50,71]}]})";
        return curl(
            fmt::format("-X POST -H 'Content-Type: application/json' -H "
                        "'Authorization: Bearer {}' --interface 127.0.0.{} --data '{}' "
                        "'http://{}/agent/v1/push'",
                        agent.token, from, body, address));
    };
    const auto devices = [&] {
        return curl(fmt::format(
            "-X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer {}' "
            R"(--data '{{"query":"{{ devices(first: 50) {{ totalCount }} }}"}}' 'http://{}/graphql')",
            login, address));
    };
    ASSERT_EQ(devices().body, R"({"data":{"devices":{"totalCount":16}}})");

    // Every write waits on its agent's row, holding its permit and its
    // connection; the rest of the fleet waits for a permit.
    Holder rows(db, "select device_id from metrics.agents for update;");
    ASSERT_TRUE(rows.held());
    std::vector<std::future<Answer>> pushes;
    for (int i = 0; i < kAgents; ++i) {
        pushes.push_back(std::async(std::launch::async, push, std::cref(agents[i]), i + 2));
    }
    ASSERT_TRUE(eventually([&] { return waiting() == static_cast<int>(kPermits); }))
        << waiting_for();

    std::atomic<bool> done{false};
    std::vector<std::future<std::vector<Answer>>> operators;
    for (int i = 0; i < kOperatorRequests; ++i) {
        operators.push_back(std::async(std::launch::async, [&] {
            std::vector<Answer> answers;
            while (!done) {
                answers.push_back(devices());
            }
            return answers;
        }));
    }
    // Until the pushes that found no permit have been answered, with the
    // writes still held.
    int most = 0;
    const auto answered = [&] {
        int ready = 0;
        for (auto& p : pushes) {
            ready += p.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
        }
        return ready;
    };
    const bool refused = eventually([&] {
        most = std::max(most, connections());
        return answered() == kAgents - static_cast<int>(kPermits);
    });
    most = std::max(most, connections());
    EXPECT_EQ(waiting(), static_cast<int>(kPermits)) << waiting_for();
    done = true;
    std::size_t served = 0;
    for (auto& o : operators) {
        for (const Answer& answer : o.get()) {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, R"({"data":{"devices":{"totalCount":16}}})");
            ++served;
        }
    }
    rows.release();
    EXPECT_TRUE(refused);
    EXPECT_LE(most, kHubConnections);
    // The count saw the held writes and the operator's requests both.
    EXPECT_GT(most, static_cast<int>(kPermits));
    EXPECT_GE(served, static_cast<std::size_t>(kOperatorRequests));

    int stored = 0;
    for (auto& p : pushes) {
        const Answer answer = p.get();
        if (answer.status == 204) {
            ++stored;
        } else {
            EXPECT_EQ(answer.status, 503);
            EXPECT_EQ(answer.body, R"({"error":"UNAVAILABLE"})");
        }
    }
    EXPECT_EQ(stored, static_cast<int>(kPermits));
    EXPECT_EQ(db.query_text(Login::Owner, "select count(*) from metrics.samples"),
              std::to_string(4 * kPermits));
    EXPECT_EQ(db.query_text(Login::Owner, "select sum(count) from metrics.minute"),
              std::to_string(4 * kPermits));

    EXPECT_EQ(hub.stop(), 0);
}

}  // namespace
}  // namespace hub::fleet::metrics::ingest
