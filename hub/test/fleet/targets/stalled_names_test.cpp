// Name look-ups of the built hub beside names whose DNS never answers: the
// hub runs in a mount namespace whose resolv.conf names a DNS server of the
// test's own, which drops what it is asked for the stalling names. Names
// answered at once (a device at localhost from /etc/hosts, an SSH terminal
// by host name) are served at once, the stalled checks end in their own
// sentence, and with the system resolver stalled too the other kinds of
// blocking work (page files, password verification) are still served; asked
// to stop beside hundreds of look-ups that never end, the hub stops within
// its drain limit.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fleet/credentials/credentials.hpp"
#include "fleet/credentials/vault.hpp"
#include "fleet/trust/store.hpp"
#include "pg/pool.hpp"
#include "support/inventory.hpp"
#include "support/operated_hub.hpp"
#include "support/served.hpp"
#include "support/test_dns.hpp"
#include "testing/async.hpp"
#include "testing/egress.hpp"
#include "testing/node.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::targets {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace inv = test_support::inventory;
using credentials::secret::Secret;
using credentials::ssh::SshSecret;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;
using test_support::Login;
using test_support::OperatedHub;
using test_support::TestDns;
using trust::public_key::PublicKey;

// What the stalled names' servers would take: longer than any wait below.
constexpr int kStallSeconds = 30;
// The stalled look-ups under way before the names that answer are asked:
// twice the system resolver's threads.
constexpr std::size_t kStalled = 16;
// A new check (10 s interval) runs within one interval; its beat and the
// terminal's output come well before any stalled look-up could end.
constexpr std::chrono::seconds kServedLimit{25};
constexpr std::chrono::seconds kAskedLimit{40};
// A key's connection tests at once, as many as the look-ups' pool has
// threads eight times over.
constexpr std::size_t kCrowd = 64;
// How long a name only another source knows may take beside them: it waits
// for no look-up of theirs.
constexpr std::chrono::seconds kOtherSourceLimit{1};
// A hub asked to stop drains its requests for 10 s at most; what is left
// of its stop after that takes well under the rest.
constexpr std::chrono::seconds kStopLimit{15};
// How many of the stalling names are asked, at least, before the stop.
constexpr std::size_t kStoppedAmong = 200;
// The key OperatedHub gives the hub: 32 bytes of 0x2a.
constexpr std::array<std::uint8_t, 32> kVaultKey = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x2a);
    return k;
}();

PublicKey key_in(const std::string& line) {
    const auto first = line.find(' ') + 1;
    return *PublicKey::from_base64(line.substr(first, line.find(' ', first) - first));
}

std::string graphql_request(const std::string& query) {
    const std::string body = json::serialize(json::object{{"query", query}});
    return "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string graphql_request_as(const std::string& token, const std::string& query) {
    const std::string body = json::serialize(json::object{{"query", query}});
    return "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Authorization: Bearer " +
           token + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Longer than any request here takes: a connection test runs out its
// protocol's limit (10 s) before it answers, slower again when sanitized.
constexpr timeval kAnswerLimit{30, 0};

std::string exchange(int port, const std::string& request) {
    const int fd = test_support::connect_to(port);
    if (fd < 0) {
        return {};
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerLimit, sizeof kAnswerLimit);
    if (!test_support::send_all(fd, request)) {
        ::close(fd);
        return {};
    }
    std::string answer = test_support::read_answer(fd);
    ::close(fd);
    return answer;
}

class StalledNames : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "pelko-stalled-names-XXXXXX";
        folder_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(folder_ / "web");
        std::ofstream(folder_ / "web/index.html") << "<!doctype html><title>pelko</title>\n";
        // The hub reads the web root whole at start, index.html and the
        // page file beside it, and answers both from memory.
        std::ofstream(folder_ / "web/app.js") << "export const pelko = 1;\n";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The built hub in a mount namespace of its own, whose resolv.conf names
    // `dns` alone and whose nsswitch.conf names a source beside the hosts
    // file and DNS: the test's stand-in, bound over glibc's hesiod module,
    // which knows one name and stalls on others (test_dns.hpp).
    void start(const TestDns& dns, const std::string& hosts = "files dns hesiod") {
        ASSERT_FALSE(dns.address().empty()) << "the test's DNS server could not bind";
        const std::string hesiod = test_support::hesiod_module();
        ASSERT_FALSE(hesiod.empty()) << "glibc has no hesiod module here";
        std::ofstream(folder_ / "resolv.conf") << dns.resolv_conf(kStallSeconds);
        std::ofstream(folder_ / "nsswitch.conf") << "hosts: " << hosts << "\n";
        const auto wrapper = folder_ / "hub.sh";
        std::ofstream(wrapper) << fmt::format(
            "#!/bin/sh\nexec unshare --mount /bin/sh -c 'mount --bind \"$1\" /etc/resolv.conf && "
            "mount --bind \"$2\" /etc/nsswitch.conf && mount --bind \"$3\" \"$4\" && shift 4 && "
            "exec \"$@\"' sh {} {} {} {} {} \"$@\"\n",
            (folder_ / "resolv.conf").string(), (folder_ / "nsswitch.conf").string(),
            PELKO_NSS_STANDIN, hesiod, test_support::hub_binary);
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        ASSERT_NO_FATAL_FAILURE(hub_.start(
            wrapper.string(),
            {"PELKO_WEB_ROOT=" + (folder_ / "web").string(),
             "PELKO_PROBE_DENY=" + std::string(pelko::testing::probe_deny()),
             std::string(test_support::other_source_log_variable) + "=" + other_source_log()}));
        site_ = inv::add_site(db(), "lab", "198.51.100.0/24");
    }

    const pelko::testing::TestDatabase& db() { return hub_.database().database(); }
    std::string other_source_log() const { return (folder_ / "other-source.log").string(); }

    // A device at `host` with a TCP check of port 22 every 10 s, whose own
    // time limit is longer than a look-up's.
    ids::DeviceId add_checked(const std::string& name, const std::string& host) {
        inv::DeviceSeed seed;
        seed.host = host;
        seed.ssh_username = "alice";
        const auto device = inv::add_device(db(), site_, name, seed);
        hub_.database().run_sql(
            Login::Owner,
            fmt::format("insert into checks.checks (id, device_id, type, name, config, "
                        "interval_seconds, retries, status) values (gen_random_uuid(), '{}', "
                        "'tcp', 'ssh', '{{\"port\": 22, \"timeoutMs\": 30000}}', 10, 0, 'up')",
                        device.to_string()));
        return device;
    }

    // Waits until the query's text is `expected`; gives the last text read.
    std::string settled(const std::string& query, const std::string& expected,
                        std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string got = hub_.database().query_text(Login::Owner, query);
        while (got != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            got = hub_.database().query_text(Login::Owner, query);
        }
        return got;
    }

    // `count` devices at `prefix`N.names.test, each with the Ping check a
    // device is given, every 10 s; in one statement.
    void add_pinged(const std::string& prefix, std::size_t count) {
        hub_.database().run_sql(
            Login::Owner,
            fmt::format(
                "insert into devices.devices (id, site_id, name, host, kind, os, maintenance, "
                "created_at, updated_at) select gen_random_uuid(), '{0}', '{1}' || i, '{1}' || i "
                "|| '.names.test', 'server', 'linux', false, now(), now() from "
                "generate_series(1, {2}) i; insert into devices.ssh_settings (device_id, enabled, "
                "username, auth) select id, true, 'admin', 'password' from devices.devices where "
                "host like '{1}%'; insert into checks.checks (id, device_id, type, name, "
                "interval_seconds, status) select gen_random_uuid(), id, 'icmp', 'ping', 10, 'up' "
                "from devices.devices where host like '{1}%';",
                site_.to_string(), prefix, count));
    }

    // SIGTERM while the look-ups of `stalled` devices whose names never get
    // an answer are under way, beside names that hold the system resolver's
    // threads: the hub ends, and in time.
    void expect_stop_beside(std::size_t stalled) {
        TestDns dns;
        ASSERT_NO_FATAL_FAILURE(start(dns));
        // The system resolver's look-ups of these stall for minutes.
        add_pinged("sourcestall-", kStalled);
        ASSERT_TRUE(test_support::wait_for_other_source(other_source_log(), "sourcestall-",
                                                        kStalled / 2, kAskedLimit))
            << test_support::other_source_asked(other_source_log(), "sourcestall-")
            << " names asked of the system resolver";
        add_pinged("stall-", stalled);
        ASSERT_TRUE(dns.wait_for_names("stall-", std::min(stalled, kStoppedAmong), 1, kAskedLimit))
            << dns.names_asked("stall-") << " stalling names asked";
        hub_.program().signal(SIGTERM);
        const auto stopped = hub_.program().wait(kStopLimit);
        EXPECT_FALSE(stopped.timed_out) << dns.names_asked("stall-") << " stalling names asked";
        EXPECT_EQ(stopped.status, 0) << stopped.err;
    }

    std::string beats_of(ids::DeviceId device) {
        return fmt::format(
            "select count(*) > 0 from checks.heartbeats h join checks.checks c on c.id = "
            "h.check_id where c.device_id = '{}'",
            device.to_string());
    }

    // A key of the operator's with the WRITE scope, for two days.
    std::string write_key(const std::string& token) {
        const std::time_t in_two_days = std::time(nullptr) + 2 * 24 * 3600;
        std::tm day{};
        ::gmtime_r(&in_two_days, &day);
        char expires[32];
        std::strftime(expires, sizeof expires, "%Y-%m-%dT%H:%M:%SZ", &day);
        const std::string answer = exchange(
            hub_.port(),
            graphql_request_as(token, fmt::format("mutation {{ createApiKey(input: {{name: "
                                                  "\"crowd\", scope: WRITE, madeFor: USER, "
                                                  "expiresAt: \"{}\"}}) {{ secret }} }}",
                                                  expires)));
        const auto at = answer.find("\"secret\":\"");
        if (at == std::string::npos) {
            ADD_FAILURE() << answer;
            return {};
        }
        const auto from = at + 10;
        return answer.substr(from, answer.find('"', from) - from);
    }

    // The operator's bearer token, from a sign-in with the password.
    std::string sign_in() {
        const std::string answer = exchange(
            hub_.port(), graphql_request(fmt::format(
                             "mutation {{ login(input: {{username: \"op\", password: \"{}\"}}) "
                             "{{ token }} }}",
                             OperatedHub::operator_password)));
        const auto at = answer.find("\"token\":\"");
        return at == std::string::npos ? std::string() : answer.substr(at + 9, 43);
    }

    // The host key accepted and the password sealed for `device` at `host`.
    void trust_and_seal(ids::DeviceId device, const std::string& host, const SshdHost& sshd) {
        const auto vault = credentials::vault::Vault::from_key(kVaultKey);
        const std::string url = hub_.database().runtime_url();
        pelko::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pool = co_await pg::Pool::connect(ex, url);
            PELKO_CO_ASSERT(pool.has_value());
            auto tx = co_await pool->begin();
            PELKO_CO_ASSERT(tx.has_value());
            const trust::StoredTime seen{std::chrono::seconds(1'700'000'000)};
            trust::HostKey accepted{key_in(sshd.host_key_line("ecdsa")), seen};
            const auto who = *ids::OperatorId::parse(
                hub_.database().query_text(Login::Owner, "select id from access.operators"));
            auto put = co_await trust::put_host_key(*tx, std::move(accepted), device, who, seen);
            EXPECT_TRUE(put.has_value());
            EXPECT_TRUE((co_await tx->commit()).has_value());
            auto conn = co_await pool->acquire();
            PELKO_CO_ASSERT(conn.has_value());
            credentials::DeviceBinding binding(device, host);
            SshSecret secret(credentials::ssh::Password{Secret("correct horse")});
            auto stored =
                co_await credentials::store_ssh(*conn, *vault, binding, std::move(secret));
            EXPECT_TRUE(stored.has_value());
        });
    }

    std::filesystem::path folder_;
    OperatedHub hub_;
    ids::SiteId site_;
};

TEST_F(StalledNames, ServeLocalhostAndATerminalByHostNameAtOnceAndEndInTheirOwnSentence) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}});
    TestDns dns({{"shell.names.test", sshd.address()}});
    ASSERT_NO_FATAL_FAILURE(start(dns));
    for (std::size_t i = 0; i < kStalled + 8; ++i) {
        add_checked(fmt::format("stalled-{}", i), fmt::format("stall-{}.names.test", i));
    }
    ASSERT_TRUE(dns.wait_for_names("stall-", kStalled, 1, kAskedLimit))
        << dns.names_asked("stall-") << " stalling names asked";

    // Beside them: a device at localhost and a terminal by host name.
    const auto local = add_checked("local", "localhost");
    const auto shell = add_checked("shell", "shell.names.test");
    ASSERT_NO_FATAL_FAILURE(trust_and_seal(shell, "shell.names.test", sshd));
    const std::string token = sign_in();
    ASSERT_FALSE(token.empty());
    const std::string port = std::to_string(hub_.port());
    const json::object script{
        {"start", json::object{{"http", "http://127.0.0.1:" + port + "/graphql"},
                               {"bearer", token},
                               {"device", shell.to_string()}}},
        {"url", "ws://127.0.0.1:" + port + "/terminal"},
        {"protocols", json::array{"pelko-terminal"}},
        {"limit", std::chrono::milliseconds(kServedLimit).count()},
        {"steps", json::array{json::object{{"text", R"({"type":"resize","cols":80,"rows":24})"}},
                              json::object{{"binary", "echo ready-$((6*7))\n"}},
                              json::object{{"until", "ready-42"}}, json::object{{"end", true}}}}};
    const auto out = pelko::testing::run_node_file(
        std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/sessions/upgrade/ws_client.mjs",
        json::serialize(script));
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(json::parse(*out).at("output").as_string().find("ready-42"), std::string::npos)
        << *out;
    EXPECT_EQ(settled(beats_of(local), "t", kServedLimit), "t") << "a beat of the localhost check";
    EXPECT_EQ(settled("select string_agg(distinct h.message, ' | ') from checks.heartbeats h join "
                      "checks.checks c on c.id = h.check_id join devices.devices d on d.id = "
                      "c.device_id where d.host = 'localhost'",
                      "the address is not permitted", kServedLimit),
              "the address is not permitted");

    // The stalled checks end in their own sentence, each after one look-up's
    // limit and not the check's longer one.
    EXPECT_EQ(settled("select string_agg(distinct h.message, ' | ') from checks.heartbeats h join "
                      "checks.checks c on c.id = h.check_id join devices.devices d on d.id = "
                      "c.device_id where d.host like 'stall-%'",
                      "the name did not resolve in 10 s", kAskedLimit),
              "the name did not resolve in 10 s");
}

TEST_F(StalledNames, ServePageFilesAndSignInsWhileTheSystemResolverStalls) {
    PELKO_SKIP_UNLESS_ROOT();
    // Names DNS does not know, which the system resolver is then asked for
    // (nsswitch.conf names more than files and DNS) and which another
    // source of it waits on: each holds a thread of the look-ups' own.
    TestDns dns;
    ASSERT_NO_FATAL_FAILURE(start(dns));
    for (std::size_t i = 0; i < kStalled; ++i) {
        add_checked(fmt::format("sourcestall-{}", i), fmt::format("sourcestall-{}.names.test", i));
    }
    ASSERT_TRUE(test_support::wait_for_other_source(other_source_log(), "sourcestall-",
                                                    kStalled / 2, kAskedLimit))
        << test_support::other_source_asked(other_source_log(), "sourcestall-")
        << " names asked of the system resolver";

    for (const char* path : {"/", "/app.js"}) {
        const std::string answer =
            exchange(hub_.port(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                              "close\r\n\r\n",
                                              path));
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << path;
    }
    EXPECT_FALSE(sign_in().empty()) << "a sign-in verifies its password";
}

// A connection test whose host name never gets an answer reaches the end of
// its limit while the name is looked up: the name's failure, for each
// protocol.
TEST_F(StalledNames, ConnectionTestsOfANameThatNeverAnswersSayItDoesNotResolve) {
    PELKO_SKIP_UNLESS_ROOT();
    TestDns dns;
    ASSERT_NO_FATAL_FAILURE(start(dns));
    const std::string token = sign_in();
    ASSERT_FALSE(token.empty());
    const std::vector<std::string> protocols = {"SSH", "RDP", "VNC"};
    std::vector<std::string> answers(protocols.size());
    std::vector<std::thread> testing;
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        testing.emplace_back([&, i] {
            answers[i] = exchange(
                hub_.port(),
                graphql_request_as(token, fmt::format("mutation {{ testConnection(input: {{host: "
                                                      "\"stall-tested-{}.names.test\", protocol: "
                                                      "{}}}) {{ message }} }}",
                                                      i, protocols[i])));
        });
    }
    for (auto& t : testing) {
        t.join();
    }
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        EXPECT_NE(answers[i].find(R"("message":"The host name does not resolve.")"),
                  std::string::npos)
            << protocols[i] << ": " << answers[i];
    }
}

// A WRITE key's crowd of connection tests of names DNS says "no such name"
// to once and never answers after, asked of the system resolver all at
// once, holds none of its workers: a device at a name only another source
// knows is looked up at once beside them (its loopback address refused at
// once), while they are under way and once they have been answered.
TEST_F(StalledNames, ANameAnotherSourceKnowsResolvesAtOnceBesideAWriteKeysCrowd) {
    PELKO_SKIP_UNLESS_ROOT();
    TestDns dns;
    ASSERT_NO_FATAL_FAILURE(start(dns, "files hesiod dns"));
    const std::string token = sign_in();
    ASSERT_FALSE(token.empty());
    const std::string key = write_key(token);
    ASSERT_FALSE(key.empty());
    const auto tested = [&](const std::string& as, const std::string& host) {
        return exchange(hub_.port(),
                        graphql_request_as(as, fmt::format("mutation {{ testConnection(input: "
                                                           "{{host: \"{}\", protocol: SSH}}) {{ "
                                                           "message }} }}",
                                                           host)));
    };
    // The crowd's names, each of a kind drawn at random: said late not to
    // exist (the kind that held the system resolver), never answered,
    // answered "no such name" 5 s late, truncated and then stalled over
    // TCP, or unknown at once.
    const char* const kinds[] = {"late", "stall", "slow", "truncated", "absent"};
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("crowd drawn with seed {}", seed));
    std::mt19937 draw(seed);
    std::uniform_int_distribution<std::size_t> kind_of(0, std::size(kinds) - 1);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kCrowd; ++i) {
        names.push_back(fmt::format("{}-crowd-{}.names.test", kinds[kind_of(draw)], i));
    }
    const auto asked = [&] {
        std::size_t n = 0;
        for (const char* kind : kinds) {
            n += dns.names_asked(std::string(kind) + "-crowd-");
        }
        return n;
    };
    std::vector<std::string> crowd(kCrowd);
    std::vector<std::thread> asking;
    for (std::size_t i = 0; i < kCrowd; ++i) {
        asking.emplace_back([&, i] { crowd[i] = tested(key, names[i]); });
    }
    const auto until = std::chrono::steady_clock::now() + kAskedLimit;
    while (asked() < kCrowd && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(asked(), kCrowd) << "of the crowd's names asked";
    // Asked by the key itself and by the operator, while the crowd waits
    // and once it has its answers.
    const auto answered_at_once = [&](const std::string& as) {
        auto answer = std::async(std::launch::async, tested, as, test_support::other_source_name);
        if (answer.wait_for(kOtherSourceLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the other source's name waited behind the crowd";
        }
        const std::string got = answer.get();
        EXPECT_NE(got.find("The host resolves to a loopback"), std::string::npos) << got;
    };
    answered_at_once(key);
    answered_at_once(token);
    for (auto& t : asking) {
        t.join();
    }
    for (std::size_t i = 0; i < kCrowd; ++i) {
        EXPECT_NE(crowd[i].find(R"("message":"The host name does not resolve.")"),
                  std::string::npos)
            << names[i] << ": " << crowd[i];
    }
    answered_at_once(key);
    EXPECT_EQ(dns.names_asked("late-crowd-", 2), 0u) << "DNS asked again by the system resolver";
}

TEST_F(StalledNames, StopWithinTheDrainLimitBeside300LookUpsThatNeverEnd) {
    PELKO_SKIP_UNLESS_ROOT();
    expect_stop_beside(300);
}

TEST_F(StalledNames, StopWithinTheDrainLimitBeside1000LookUpsThatNeverEnd) {
    PELKO_SKIP_UNLESS_ROOT();
    expect_stop_beside(1000);
}

}  // namespace
}  // namespace hub::fleet::targets
