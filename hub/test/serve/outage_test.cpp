// The serving hub through a database outage under load: its process log
// writes a run of failures as a few lines, not one per failed request. The
// hub runs on a PostgreSQL cluster of the test's own, which it stops and
// starts again (the shared cluster of the suite stays up).

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet/access/tokens.hpp"
#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "support/served.hpp"

namespace hub::serve {
namespace {

using test_support::Finished;
using test_support::run_program;
using test_support::Running;
using Words = std::vector<std::string>;
using namespace std::chrono_literals;
using test_support::connect_to;
using test_support::message_of;

constexpr auto kClusterLimit = 60s;  // making, stopping or starting the cluster
constexpr auto kStartLimit = 40s;
constexpr auto kStopLimit = 20s;
// How long the database stays away while the load runs.
constexpr auto kOutage = 10s;
// The load's requests answered before the stop, and after the database is
// back: enough to see it served.
constexpr int kServedBefore = 50;
constexpr int kServedAfter = 20;
constexpr int kClients = 4;
// Sockets that hang up on their requests: at once, in each of a few rounds,
// and held signed in until the database is gone.
constexpr int kHangUps = 200;
constexpr int kHangUpRounds = 3;
constexpr int kHeld = 50;
constexpr int kCredentials = 4;
// Sockets through a device's link agent, below its 64 connections.
constexpr int kThroughTheLink = 48;
// One command of the hang-up client, its sockets' sign-ins included.
constexpr auto kClientLimit = 60s;

const std::string kScript = std::string(PELKO_SOURCE_DIR) + "/scripts/test-db";
const Words kToolEnv{"PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"};

// A cluster made by scripts/test-db for this test alone.
class OwnCluster {
  public:
    OwnCluster() {
        const Finished made = run_program("/bin/bash", {kScript, "start"}, kToolEnv, kClusterLimit);
        std::istringstream lines(made.out);
        std::string line;
        while (std::getline(lines, line)) {
            // export NAME='value'
            const auto eq = line.find('=');
            if (line.rfind("export ", 0) != 0 || eq == std::string::npos || line.size() < eq + 3) {
                continue;
            }
            settings_[line.substr(7, eq - 7)] = line.substr(eq + 2, line.size() - eq - 3);
        }
        dir_ = setting("PELKO_TEST_PG_DIR");
        if (made.status != 0 || dir_.empty()) {
            ADD_FAILURE() << "the cluster was not made: " << made.err;
        }
    }
    ~OwnCluster() {
        if (!dir_.empty()) {
            run_program("/bin/bash", {kScript, "stop", dir_}, kToolEnv, kClusterLimit);
        }
    }
    OwnCluster(const OwnCluster&) = delete;
    OwnCluster& operator=(const OwnCluster&) = delete;

    std::string setting(const std::string& name) const {
        const auto it = settings_.find(name);
        return it == settings_.end() ? std::string() : it->second;
    }
    // A login's URL naming database `name` instead of postgres.
    std::string url(const std::string& login, const std::string& name) const {
        std::string u = setting(login);
        const auto at = u.find("/postgres?");
        return at == std::string::npos ? u : u.replace(at, 10, "/" + name + "?");
    }

    bool halt() const { return tool("halt"); }
    bool resume() const { return tool("resume"); }

    // Runs SQL through psql; false when it fails.
    bool sql(const std::string& url, const std::string& text) const {
        const Finished done = run_program(
            "/usr/bin/psql", {"-X", "-q", "-v", "ON_ERROR_STOP=1", url, "-c", text}, kToolEnv);
        EXPECT_EQ(done.status, 0) << done.err;
        return done.status == 0;
    }

  private:
    bool tool(const char* what) const {
        const Finished done =
            run_program("/bin/bash", {kScript, what, dir_}, kToolEnv, kClusterLimit);
        EXPECT_EQ(done.status, 0) << what << ": " << done.err;
        return done.status == 0;
    }

    std::map<std::string, std::string> settings_;
    std::string dir_;
};

// The hub's database made on the cluster, with an operator and `count`
// login tokens, the first one's 32 bytes all 7, the next one's all 8 and so
// on: the tokens' texts, or none when a step failed.
std::vector<std::string> prepare_database(const OwnCluster& cluster, int count = 1) {
    const std::string super = cluster.url("PELKO_TEST_PG_SUPERUSER_URL", "postgres");
    if (!cluster.sql(super, "create database pelko owner pelko_owner") ||
        !cluster.sql(super, "grant connect on database pelko to pelko_runtime")) {
        return {};
    }
    const std::string owner = cluster.url("PELKO_TEST_PG_OWNER_URL", "pelko");
    const std::string migrated = test_support::migrate(owner);
    EXPECT_EQ(migrated, "");
    const std::string op = "01900000-0000-7000-8000-0000000000b1";
    if (!migrated.empty() || !cluster.sql(owner,
                                          "insert into access.operators (id, username, "
                                          "password_hash, created_at) values ('" +
                                              op + "', 'alice', 'x', now())")) {
        return {};
    }
    std::vector<std::string> tokens;
    for (int i = 0; i < count; ++i) {
        const auto byte = static_cast<std::uint8_t>(7 + i);
        if (!cluster.sql(owner, fmt::format("insert into access.api_tokens (id, operator_id, "
                                            "token_hash, kind, scope, expires_at, created_at) "
                                            "values (gen_random_uuid(), '{}', sha256(decode("
                                            "repeat('{:02x}', 32), 'hex')), 'login', 'write', "
                                            "now() + interval '1 day', now())",
                                            op, byte))) {
            return {};
        }
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(byte);
        tokens.emplace_back(fleet::access::tokens::Token::from_random(bytes).text());
    }
    return tokens;
}

struct TextFile {
    std::string path;
    TextFile(const std::string& name, const std::string& text)
        : path(::testing::TempDir() + "pelko-outage-" + name + "-" + std::to_string(::getpid())) {
        std::ofstream(path) << text << "\n";
    }
    ~TextFile() { std::remove(path.c_str()); }
};

const boost::json::object* fields_of(const boost::json::value& line) {
    if (!line.is_object()) {
        return nullptr;
    }
    const auto* f = line.as_object().if_contains("fields");
    return f != nullptr && f->is_object() ? &f->as_object() : nullptr;
}

// When a line was written, in seconds since the epoch
// ("2026-12-28T18:03:22.371488Z").
double seconds_of(const boost::json::value& line) {
    const std::string text(line.as_object().at("timestamp").as_string());
    std::tm parts{};
    const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    EXPECT_NE(rest, nullptr) << text;
    const double fraction = rest != nullptr && *rest == '.' ? std::strtod(rest, nullptr) : 0.0;
    return static_cast<double>(::timegm(&parts)) + fraction;
}

int port_of(const std::string& line) {
    const auto v = boost::json::parse(line);
    const std::string listen(fields_of(v)->at("listen").as_string());
    return std::stoi(listen.substr(listen.rfind(':') + 1));
}

bool is_started(const std::string& line) {
    return message_of(line) == "hub started";
}

// The built hub on the cluster's database, with a vault key of its own,
// listening on a port it picks, and `more_env` beside.
struct ClusterHub {
    TextFile url;
    TextFile key;
    Running program;

    ClusterHub(const OwnCluster& cluster, const Words& more_env)
        : url("url", cluster.url("PELKO_TEST_PG_RUNTIME_URL", "pelko")),
          key("key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
          program(test_support::hub_binary, {}, environment(url, key, more_env)) {}

    static Words environment(const TextFile& url, const TextFile& key, const Words& more_env) {
        Words env = {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url.path,
                     "PELKO_KEY_FILE=" + key.path};
        env.insert(env.end(), more_env.begin(), more_env.end());
        return env;
    }
};

// One answer on a kept-alive connection: its body, or nothing at the end
// of the stream.
std::optional<std::string> read_answer(int fd, std::string& buffered) {
    std::size_t head_end;
    char chunk[16384];
    const auto fill = [&] {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffered.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
            return std::nullopt;
        }
    }
    std::string head = buffered.substr(0, head_end);
    for (auto& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto length = std::stoul(head.substr(at + 17));
    while (buffered.size() < head_end + 4 + length) {
        if (!fill()) {
            return std::nullopt;
        }
    }
    std::string body = buffered.substr(head_end + 4, length);
    buffered.erase(0, head_end + 4 + length);
    return body;
}

TEST(Outage, ADatabaseStopUnderLoadWritesItsFailuresAsAFewLines) {
    OwnCluster cluster;
    const auto tokens = prepare_database(cluster);
    ASSERT_EQ(tokens.size(), 1u);
    const std::string& token = tokens.front();

    ClusterHub on_cluster(cluster, {"PELKO_PERMITTED_NETWORKS=127.0.0.0/8"});
    Running& hub = on_cluster.program;
    auto started = hub.wait_for_line(is_started, kStartLimit);
    ASSERT_TRUE(started) << hub.wait(kStopLimit).err;
    const int port = port_of(*started);

    // Each client asks, on one kept-alive connection, what its token's
    // look-up answers: during the outage that look-up fails.
    const std::string query = R"({"query":"{ __typename }"})";
    const std::string request =
        "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer " +
        token + "\r\nContent-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query;
    std::atomic<bool> stopping{false};
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            int fd = -1;
            std::string buffered;
            while (!stopping) {
                if (fd < 0 && (fd = connect_to(port)) < 0) {
                    return;
                }
                std::optional<std::string> body;
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size())) {
                    body = read_answer(fd, buffered);
                }
                if (!body) {
                    ::close(fd);
                    fd = -1;
                    buffered.clear();
                    continue;
                }
                ++(body->find(R"("__typename":"Query")") != std::string::npos ? served : refused);
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    const auto until_served = [&](int count) {
        return [&, count](const std::string&) { return served >= count; };
    };
    // Reading the log while the load runs keeps the hub's output flowing.
    EXPECT_TRUE(hub.wait_for_line(until_served(kServedBefore), kStartLimit));
    ASSERT_TRUE(cluster.halt());
    // The outage lasts its while whatever the log says meanwhile.
    hub.wait_for_line([](const std::string&) { return false; },
                      std::chrono::duration_cast<std::chrono::milliseconds>(kOutage));
    const int refused_in_outage = refused;
    ASSERT_TRUE(cluster.resume());
    const std::size_t back_at = hub.out_lines().size();
    const int before_back = served;
    EXPECT_TRUE(hub.wait_for_line(until_served(before_back + kServedAfter), kStartLimit));
    // The run's closing line comes once a second has passed without a
    // failure: while the load's first answers came back (on a busy machine
    // that can take longer than the second), or after.
    const auto is_closing = [](const std::string& line) {
        boost::system::error_code ec;
        const auto v = boost::json::parse(line, ec);
        const auto* f = ec ? nullptr : fields_of(v);
        return f != nullptr && message_of(line).rfind("request failed", 0) == 0 &&
               f->if_contains("ended") != nullptr;
    };
    std::optional<std::string> closing;
    const auto& so_far = hub.out_lines();
    if (const auto it = std::find_if(so_far.begin() + static_cast<std::ptrdiff_t>(back_at),
                                     so_far.end(), is_closing);
        it != so_far.end()) {
        closing = *it;
    } else {
        closing = hub.wait_for_line(is_closing, kStopLimit);
    }
    stopping = true;
    for (auto& t : clients) {
        t.join();
    }
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(kStopLimit).status, 0);

    EXPECT_GT(refused_in_outage, 0);
    std::vector<std::string> failed;
    for (const auto& line : hub.out_lines()) {
        if (message_of(line).rfind("request failed", 0) == 0) {
            failed.push_back(line);
        }
    }
    EXPECT_GE(failed.size(), 2u);
    ASSERT_TRUE(closing);
    // Each kind of failure (the connection refused, the server starting up)
    // is a run of its own: a run of more than one line ends with the count
    // of its failures.
    std::map<std::string, std::vector<boost::json::object>> runs;
    std::map<std::string, std::vector<double>> written_at;
    for (const auto& line : failed) {
        const auto v = boost::json::parse(line);
        runs[message_of(line)].push_back(*fields_of(v));
        written_at[message_of(line)].push_back(seconds_of(v));
    }
    std::int64_t most = 0;
    for (const auto& [message, lines] : runs) {
        // After its first line a run gets at most one a second, however
        // many requests failed meanwhile: no more than the whole seconds
        // between its first and its last line, and one. A run ends with its
        // "ended" line; the kind's next line starts another.
        const auto& at = written_at[message];
        std::size_t first = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i + 1 < lines.size() && !lines[i].contains("ended")) {
                continue;
            }
            EXPECT_LE(static_cast<double>(i - first), std::floor(at[i] - at[first]) + 1) << message;
            first = i + 1;
        }
        if (lines.size() < 2) {
            continue;
        }
        const auto& last = lines.back();
        ASSERT_TRUE(last.contains("failed") && last.contains("ended")) << message;
        EXPECT_TRUE(last.at("ended").as_bool()) << message;
        most = std::max(most, last.at("failed").to_number<std::int64_t>());
    }
    EXPECT_GE(most, refused_in_outage / 2);
}

// The hang-up client (hang_up_client.mjs) with its standard input and
// output piped: one command line in, one JSON line out.
class HangUpClient {
  public:
    HangUpClient(int port, const std::vector<std::string>& tokens, std::uint32_t seed) {
        std::string token_list;
        for (const auto& t : tokens) {
            token_list += (token_list.empty() ? "" : ",") + t;
        }
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const std::string source = PELKO_SOURCE_DIR;
        std::vector<std::string> args{"node",
                                      source + "/hub/test/serve/hang_up_client.mjs",
                                      source + "/tools/peers",
                                      std::to_string(port),
                                      token_list,
                                      std::to_string(seed)};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        EXPECT_EQ(::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~HangUpClient() {
        ::close(in_);
        // Its end comes with the end of its input; a client that does not
        // end in time is stopped.
        const auto until = std::chrono::steady_clock::now() + kClientLimit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char chunk[4096];
                if (::read(out_, chunk, sizeof chunk) <= 0) {
                    ::waitpid(pid_, &status, 0);
                    break;
                }
            }
        }
        ::close(out_);
    }
    HangUpClient(const HangUpClient&) = delete;
    HangUpClient& operator=(const HangUpClient&) = delete;

    // The client's answer to one command; nothing when it gave none in time.
    std::optional<boost::json::object> command(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return std::nullopt;
        }
        const auto until = std::chrono::steady_clock::now() + kClientLimit;
        std::size_t end;
        while ((end = buffered_.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string answer = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        boost::system::error_code ec;
        const auto v = boost::json::parse(answer, ec);
        EXPECT_FALSE(ec) << answer;
        return !ec && v.is_object() ? std::optional(v.as_object()) : std::nullopt;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// Reads the hub's log on a thread of its own while the clients run, so that
// its output keeps flowing; the test reads the lines once it has ended.
class Pump {
  public:
    explicit Pump(Running& hub)
        : thread_([this, &hub] {
              while (!stop_) {
                  hub.wait_for_line([](const std::string&) { return false; }, 100ms);
              }
          }) {}
    ~Pump() {
        stop_ = true;
        thread_.join();
    }
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string level_of(const std::string& line) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    const auto* level = ec || !v.is_object() ? nullptr : v.as_object().if_contains("level");
    return level != nullptr && level->is_string() ? std::string(level->as_string()) : std::string();
}

std::string field_of(const std::string& line, const char* name) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    const auto* f = ec ? nullptr : fields_of(v);
    const auto* value = f != nullptr ? f->if_contains(name) : nullptr;
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

TEST(Outage, ClientsHangingUpOnTheirRequestsAreNoFailuresBesideARealDatabaseFault) {
    const std::uint32_t seed = std::random_device{}();
    std::cout << "hang-up delays drawn with seed " << seed << "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    OwnCluster cluster;
    // The hub takes at most 64 sockets of one credential.
    const auto tokens = prepare_database(cluster, kCredentials);
    ASSERT_EQ(tokens.size(), static_cast<std::size_t>(kCredentials));
    ClusterHub on_cluster(cluster, {"PELKO_PERMITTED_NETWORKS=127.0.0.0/8"});
    Running& hub = on_cluster.program;
    auto started = hub.wait_for_line(is_started, kStartLimit);
    ASSERT_TRUE(started) << hub.wait(kStopLimit).err;

    std::optional<HangUpClient> client(std::in_place, port_of(*started), tokens, seed);
    const auto run = [&](const std::string& command) {
        Pump pump(hub);
        auto answer = client->command(command);
        EXPECT_TRUE(answer) << command;
        return answer.value_or(boost::json::object{});
    };
    const auto number = [](const boost::json::object& o, const char* name) {
        const auto* v = o.if_contains(name);
        return v != nullptr && v->is_number() ? v->to_number<int>() : -1;
    };
    // The database up: every request the clients asked for was theirs to
    // give up.
    int signed_in = 0;
    for (int round = 0; round < kHangUpRounds; ++round) {
        const auto burst = run("burst " + std::to_string(kHangUps));
        std::cout << "burst: " << boost::json::serialize(burst) << "\n";
        signed_in += number(burst, "signed");
        // And some that leave while their token is looked up.
        EXPECT_EQ(number(run("early " + std::to_string(kHangUps)), "gone"), kHangUps);
    }
    const auto held = run("hold " + std::to_string(kHeld));
    ASSERT_EQ(number(held, "held"), kHeld);
    ASSERT_TRUE(held.contains("steady") && held.at("steady").as_bool());
    const std::size_t halted_at = hub.out_lines().size();

    // The database stopped: the steady client's question fails inside the
    // hub, while the held clients hang up on theirs.
    ASSERT_TRUE(cluster.halt());
    const auto first = run("ask");
    EXPECT_EQ(number(run("drop"), "dropped"), kHeld);
    const auto second = run("ask");
    const std::size_t resumed_at = hub.out_lines().size();
    ASSERT_TRUE(cluster.resume());
    // Back once the pool reaches the database again.
    bool served = false;
    const auto back_until = std::chrono::steady_clock::now() + kStartLimit;
    while (!served && std::chrono::steady_clock::now() < back_until) {
        const auto answer = run("ask");
        served = answer.contains("data") && answer.at("data").as_bool();
    }
    EXPECT_TRUE(served);
    client.reset();
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(kStopLimit).status, 0);

    for (const auto* answer : {&first, &second}) {
        const auto* codes = answer->if_contains("codes");
        ASSERT_TRUE(codes != nullptr && codes->is_array() && codes->as_array().size() == 1u)
            << boost::json::serialize(*answer);
        EXPECT_EQ(codes->as_array().front(), "INTERNAL");
    }
    const auto& lines = hub.out_lines();
    EXPECT_GT(signed_in, 0);
    int cancelled = 0;
    for (std::size_t i = 0; i < halted_at; ++i) {
        EXPECT_NE(level_of(lines[i]), "ERROR") << lines[i];
        if (message_of(lines[i]) == "request cancelled") {
            EXPECT_EQ(level_of(lines[i]), "INFO") << lines[i];
            ++cancelled;
        }
    }
    // The hang-ups were seen, as the ends of their requests.
    EXPECT_GT(cancelled, 0);
    int faults = 0;
    int cancelled_in_outage = 0;
    std::map<std::string, int> failed;
    for (std::size_t i = halted_at; i < resumed_at; ++i) {
        const std::string message = message_of(lines[i]);
        if (message == "request cancelled") {
            EXPECT_EQ(level_of(lines[i]), "INFO") << lines[i];
            ++cancelled_in_outage;
        }
        if (message.rfind("request failed: ", 0) != 0) {
            continue;
        }
        ++failed[message + " (" + field_of(lines[i], "path") + ")"];
        // A real fault keeps its line and the word of its cause; nothing
        // given up reads as one.
        EXPECT_EQ(level_of(lines[i]), "ERROR") << lines[i];
        EXPECT_EQ(message.find("Other"), std::string::npos) << lines[i];
        EXPECT_NE(message, "request failed: database error: database") << lines[i];
        if (field_of(lines[i], "path") == "events" && field_of(lines[i], "code") == "INTERNAL" &&
            message.rfind("request failed: database error: database ", 0) == 0) {
            ++faults;
        }
    }
    EXPECT_GT(faults, 0);
    std::cout << signed_in << " sockets signed in hung up with the database up: " << cancelled
              << " requests cancelled, no failure; in the outage " << cancelled_in_outage
              << " cancelled and these failure lines:\n";
    for (const auto& [message, count] : failed) {
        std::cout << "  " << count << " x " << message << "\n";
    }
}

// Fresh tokens for the clients of `fresh` and `look` (hang_up_client.mjs),
// stored for the operator of prepare_database: a login token for each
// client that sends it as a bearer, a browser's token for each that sends
// it as its cookie, so that every client's token is looked up in the
// database. The file's text ("ws-bearer TOKEN" a line), or none when the
// tokens could not be stored. With `endings`, the requests over HTTP end
// in turn reset, closed and closed on their side only ("http-cookie TOKEN
// half").
std::optional<std::string> fresh_clients(const OwnCluster& cluster, std::mt19937& random, int each,
                                         bool endings = false) {
    static const char* const hows[] = {"ws-bearer", "ws-cookie", "http-bearer", "http-cookie"};
    std::string rows;
    std::string text;
    for (int i = 0; i < each; ++i) {
        for (const char* how : hows) {
            std::array<std::uint8_t, 32> bytes{};
            for (auto& b : bytes) {
                b = static_cast<std::uint8_t>(random());
            }
            std::string hex;
            for (auto b : bytes) {
                hex += fmt::format("{:02x}", b);
            }
            const bool cookie = std::string_view(how).ends_with("cookie");
            rows += fmt::format("{}('{}', '{}')", rows.empty() ? "" : ", ", hex,
                                cookie ? "browser" : "login");
            static const char* const ends[] = {"", " close", " half"};
            const bool http = std::string_view(how).starts_with("http");
            text += fmt::format("{} {}{}\n", how,
                                fleet::access::tokens::Token::from_random(bytes).text(),
                                endings && http ? ends[i % 3] : "");
        }
    }
    const bool stored = cluster.sql(
        cluster.url("PELKO_TEST_PG_OWNER_URL", "pelko"),
        "insert into access.api_tokens (id, operator_id, token_hash, kind, scope, expires_at, "
        "created_at) select gen_random_uuid(), '01900000-0000-7000-8000-0000000000b1', "
        "sha256(decode(t.hash, 'hex')), t.kind, 'write', now() + interval '1 day', now() from "
        "(values " +
            rows + ") as t(hash, kind)");
    if (!stored) {
        return std::nullopt;
    }
    return text;
}

// How many clients of `look` had an answer that starts with `outcome`.
int outcomes_of(const boost::json::object& answer, const std::string& outcome) {
    const auto* all = answer.if_contains("outcomes");
    int n = 0;
    if (all == nullptr || !all->is_object()) {
        return n;
    }
    for (const auto& [name, count] : all->as_object()) {
        if (std::string_view(name).starts_with(outcome) && count.is_number()) {
            n += count.to_number<int>();
        }
    }
    return n;
}

TEST(Outage, SignedInClientsHangingUpOnTheirAccessLookUpsAreNoFailuresBesideARealDatabaseFault) {
    // Sockets and GraphQL requests over HTTP, each with a token of its own
    // that the hub has not seen (a bearer or a browser's cookie), reset
    // right after they sent their requests: the sockets' questions of
    // their operator, which the hub reads for each, are given up, and that
    // is the end of those requests. With the database stopped, clients that wait
    // for their answers are real faults: an error line each kind, with the
    // word of its cause.
    const std::uint32_t seed = std::random_device{}();
    std::cout << "tokens and hang-up delays drawn with seed " << seed << "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    OwnCluster cluster;
    const auto tokens = prepare_database(cluster);
    ASSERT_EQ(tokens.size(), 1u);
    ClusterHub on_cluster(cluster, {"PELKO_PERMITTED_NETWORKS=127.0.0.0/8"});
    Running& hub = on_cluster.program;
    auto started = hub.wait_for_line(is_started, kStartLimit);
    ASSERT_TRUE(started) << hub.wait(kStopLimit).err;

    std::optional<HangUpClient> client(std::in_place, port_of(*started), tokens, seed);
    // Each client's token stored while the database is up.
    std::vector<std::string> made;
    int round = 0;
    for (int each : {4, kHangUps / 4, kHangUps / 4, kHangUps / 4, kHangUps / 4, 8}) {
        // The rounds' requests over HTTP reset, close or close their side.
        const bool rounds = round > 0 && round <= kHangUpRounds;
        ++round;
        const auto clients = fresh_clients(cluster, random, each, rounds);
        ASSERT_TRUE(clients);
        made.push_back(*clients);
    }
    std::size_t next_clients = 0;
    const auto run = [&](const std::string& verb) {
        TextFile file(verb, made.at(next_clients++));
        Pump pump(hub);
        auto answer = client->command(verb + " " + file.path);
        EXPECT_TRUE(answer) << verb;
        std::cout << verb << ": " << boost::json::serialize(answer.value_or(boost::json::object{}))
                  << "\n";
        return answer.value_or(boost::json::object{});
    };
    // Every way in signs in with a fresh token of its own.
    const auto signed_in = run("look");
    for (const char* way :
         {"ws-bearer ack -", "ws-cookie ack -", "http-bearer 200 -", "http-cookie 200 -"}) {
        EXPECT_EQ(outcomes_of(signed_in, way), 4) << way;
    }
    // The operators' table locked while the held sockets ask and hang up:
    // every question waits in the database when its client goes.
    const std::string super = cluster.url("PELKO_TEST_PG_SUPERUSER_URL", "pelko");
    const auto lock_granted = [&] {
        const Finished asked = run_program(
            "/usr/bin/psql",
            {"-X", "-qtA", super, "-c",
             "select count(*) from pg_locks l join pg_class c on c.oid = l.relation where "
             "c.relname = 'operators' and l.mode = 'AccessExclusiveLock' and l.granted"},
            kToolEnv);
        return asked.status == 0 && asked.out.rfind("1", 0) == 0;
    };
    for (int round = 0; round < kHangUpRounds; ++round) {
        const auto held = run("fresh");
        EXPECT_EQ(outcomes_of(held, "ws-"), kHangUps / 2) << "held signed in";
        Words env = kToolEnv;
        env.push_back("PGAPPNAME=pelko-outage-lock");
        Running lock("/usr/bin/psql",
                     {"-X", "-q", super, "-c",
                      "begin; lock table access.operators in access exclusive mode; "
                      "select pg_sleep(120); commit"},
                     env);
        const auto until = std::chrono::steady_clock::now() + kClusterLimit;
        bool locked = false;
        while (!(locked = lock_granted()) && std::chrono::steady_clock::now() < until) {
        }
        ASSERT_TRUE(locked);
        Pump pump(hub);
        const auto hung = client->command("hang");
        ASSERT_TRUE(hung);
        EXPECT_EQ(hung->at("hung").to_number<int>(), kHangUps / 2);
        // The requests over HTTP held for it, each closing as its line says.
        const auto held_as = [&held](const char* ending) {
            return outcomes_of(held, std::string("http-bearer ") + ending + " held") +
                   outcomes_of(held, std::string("http-cookie ") + ending + " held");
        };
        const int halves = held_as("half");
        const int closes = held_as("close");
        EXPECT_GT(halves, 0);
        EXPECT_GT(closes, 0);
        EXPECT_EQ(hung->at("sent").to_number<int>(), halves + closes);
        EXPECT_TRUE(cluster.sql(super,
                                "select pg_terminate_backend(pid) from pg_stat_activity where "
                                "application_name = 'pelko-outage-lock'"));
        lock.wait(kStopLimit);
        // Those that closed their side after their request read its answer
        // once the table is free; those that closed whole are gone, and
        // nothing of theirs reads as a failure (see below).
        const auto heard = client->command("heard");
        ASSERT_TRUE(heard);
        std::cout << "heard: " << boost::json::serialize(*heard) << "\n";
        EXPECT_EQ(outcomes_of(*heard, "http-bearer half 200 -") +
                      outcomes_of(*heard, "http-cookie half 200 -"),
                  halves);
        EXPECT_EQ(outcomes_of(*heard, "http-bearer close gone") +
                      outcomes_of(*heard, "http-cookie close gone"),
                  closes);
    }
    const std::size_t halted_at = hub.out_lines().size();
    ASSERT_TRUE(cluster.halt());
    run("fresh");
    const auto faulted = run("look");
    const std::size_t resumed_at = hub.out_lines().size();
    ASSERT_TRUE(cluster.resume());
    client.reset();
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(kStopLimit).status, 0);

    // Answered as the database being out of reach, over HTTP as before.
    EXPECT_EQ(outcomes_of(faulted, "http-bearer 200 UNAVAILABLE"), 8);
    EXPECT_EQ(outcomes_of(faulted, "http-cookie 200 UNAVAILABLE"), 8);
    // Sockets are refused, or closed at their sign-in's time limit.
    EXPECT_EQ(outcomes_of(faulted, "ws-bearer close"), 8);
    EXPECT_EQ(outcomes_of(faulted, "ws-cookie close"), 8);
    const auto& lines = hub.out_lines();
    int cancelled = 0;
    for (std::size_t i = 0; i < halted_at; ++i) {
        EXPECT_NE(level_of(lines[i]), "ERROR") << lines[i];
        if (message_of(lines[i]) == "request cancelled" && field_of(lines[i], "path") == "me") {
            EXPECT_EQ(level_of(lines[i]), "INFO") << lines[i];
            ++cancelled;
        }
    }
    // The questions were given up as their sockets went, and seen so.
    EXPECT_GT(cancelled, kHangUps / 2);
    // From the stop on: the waiting clients' faults, and the hang-ups'
    // look-ups that ended after it (a socket's sign-in may outlast its
    // client's wait).
    int socket_faults = 0;
    int request_faults = 0;
    int cancelled_in_outage = 0;
    for (std::size_t i = halted_at; i < lines.size(); ++i) {
        const std::string message = message_of(lines[i]);
        if (message == "request cancelled") {
            EXPECT_EQ(level_of(lines[i]), "INFO") << lines[i];
            cancelled_in_outage += i < resumed_at;
        }
        if (level_of(lines[i]) != "ERROR") {
            continue;
        }
        // Each a real fault by the word of its cause; nothing given up.
        EXPECT_EQ(lines[i].find("cancelled"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("given up"), std::string::npos) << lines[i];
        if (message == "access request failed") {
            EXPECT_EQ(field_of(lines[i], "fault"), "database_unreachable") << lines[i];
            ++socket_faults;
        } else if (message.rfind("request failed: Fault { kind: \"database_unreachable\"", 0) ==
                   0) {
            ++request_faults;
        } else {
            ADD_FAILURE() << "another failure: " << lines[i];
        }
    }
    EXPECT_GT(request_faults, 0);
    std::cout << cancelled << " questions given up with the database up, no failure; in the "
              << "outage " << cancelled_in_outage << " given up and " << socket_faults
              << " sign-in and " << request_faults << " request failure lines\n";
}

#ifdef PELKO_LINK_BINARY
// A shell's words that run a built link program with its standard error
// read as its output.
Words link_program(const std::string& binary, const std::string& words) {
    return {"-c", "exec " + binary + " " + words + " 2>&1"};
}

std::string after(const std::string& line, const std::string& word) {
    const auto at = line.find(word);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + word.size();
    return line.substr(start, line.find_first_of(" \n", start) - start);
}

TEST(Outage, ADeviceLinkKilledUnderItsClientsIsNoFailureAndServesAgainAtOnceOnItsPort) {
    // Signed-in sockets that keep asking through a device's link agent,
    // which is killed under them and started again at once on its port, as
    // a service manager does: the hub logs their cut requests as their
    // ends, and the new agent carries a request to the hub.
    const std::uint32_t seed = std::random_device{}();
    std::cout << "the link's kill drawn with seed " << seed << "\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    OwnCluster cluster;
    const auto tokens = prepare_database(cluster, kCredentials);
    ASSERT_EQ(tokens.size(), static_cast<std::size_t>(kCredentials));
    char folder[] = "/tmp/pelko-link-hang-ups-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string base = folder;
    struct Removed {
        std::string path;
        ~Removed() { std::filesystem::remove_all(path); }
    } removed{base};
    const std::string socket_folder = base + "/socket";
    ASSERT_TRUE(std::filesystem::create_directory(socket_folder));
    std::filesystem::permissions(socket_folder, std::filesystem::perms::owner_all);
    const std::string link_state = base + "/link";
    const std::string device_state = base + "/device";

    Running relay("/bin/sh", link_program(PELKO_LINK_RELAY_BINARY, "-listen 127.0.0.1:0"),
                  kToolEnv);
    const auto relay_line = relay.wait_for_line(
        [](const std::string& line) {
            return line.rfind("pelko-link-relay: listening on ", 0) == 0;
        },
        kStartLimit);
    ASSERT_TRUE(relay_line);
    Running link(
        "/bin/sh",
        link_program(PELKO_LINK_BINARY, "hub -state " + link_state + " -target " + socket_folder +
                                            "/hub.sock -relay " + relay_line->substr(31)),
        kToolEnv);
    ASSERT_TRUE(link.wait_for_line(
        [](const std::string& line) {
            return line.find("msg=\"the hub link is ready\"") != std::string::npos;
        },
        kStartLimit));
    ClusterHub on_cluster(cluster, {"PELKO_LINK_SOCKET=" + socket_folder + "/hub.sock",
                                    "PELKO_LINK_CONTROL=" + link_state + "/control.sock"});
    Running& hub = on_cluster.program;
    ASSERT_TRUE(hub.wait_for_line(is_started, kStartLimit)) << hub.wait(kStopLimit).err;

    const Finished made = run_program(
        PELKO_LINK_BINARY, {"ctl", "-state", link_state, "invites.make", R"({"name":"laptop"})"},
        kToolEnv);
    ASSERT_EQ(made.status, 0) << made.err;
    const auto invite = boost::json::parse(made.out).as_object().at("invite").as_string();
    const Finished joined = run_program("/bin/sh",
                                        {"-c",
                                         std::string("printf '%s\\n' \"$0\" | exec ") +
                                             PELKO_LINK_BINARY + " join -state " + device_state,
                                         std::string(invite)},
                                        kToolEnv, kClusterLimit);
    ASSERT_EQ(joined.status, 0) << joined.out << joined.err;

    const auto ready = [](const std::string& line) {
        return line.find("msg=\"the device link is ready\"") != std::string::npos;
    };
    std::optional<Running> device;
    device.emplace(
        "/bin/sh",
        link_program(PELKO_LINK_BINARY, "device -state " + device_state + " -listen 127.0.0.1:0"),
        kToolEnv);
    const auto first_ready = device->wait_for_line(ready, kStartLimit);
    ASSERT_TRUE(first_ready);
    const std::string local = after(*first_ready, "local=");
    const int port = std::stoi(local.substr(local.rfind(':') + 1));

    std::optional<HangUpClient> client(std::in_place, port, tokens, seed);
    const auto run = [&](HangUpClient& c, const std::string& command) {
        Pump pump(hub);
        auto answer = c.command(command);
        EXPECT_TRUE(answer) << command;
        return answer.value_or(boost::json::object{});
    };
    const auto number = [](const boost::json::object& o, const char* name) {
        const auto* v = o.if_contains(name);
        return v != nullptr && v->is_number() ? v->to_number<int>() : -1;
    };
    ASSERT_EQ(number(run(*client, "flood " + std::to_string(kThroughTheLink)), "flooding"),
              kThroughTheLink);
    // Killed after a drawn number of answers.
    std::mt19937 draw(seed);
    const int answers = std::uniform_int_distribution<int>(0, 1000)(draw);
    EXPECT_GE(number(run(*client, "answers " + std::to_string(answers)), "answered"), answers);
    device->signal(SIGKILL);
    device->wait(kStopLimit);
    device.reset();
    device.emplace(
        "/bin/sh",
        link_program(PELKO_LINK_BINARY, "device -state " + device_state + " -listen " + local),
        kToolEnv);
    const auto again = device->wait_for_line(ready, kStartLimit);
    ASSERT_TRUE(again) << device->wait(kStopLimit).out;
    EXPECT_EQ(after(*again, "local="), local);
    const auto ended = run(*client, "ended");
    EXPECT_EQ(number(ended, "ended"), kThroughTheLink);
    client.emplace(port, tokens, seed);
    ASSERT_EQ(number(run(*client, "hold 0"), "held"), 0);
    const auto asked = run(*client, "ask");
    EXPECT_TRUE(asked.contains("data") && asked.at("data").as_bool())
        << boost::json::serialize(asked);
    client.reset();
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(kStopLimit).status, 0);
    device->signal(SIGTERM);
    link.signal(SIGTERM);
    relay.signal(SIGTERM);

    int cancelled = 0;
    for (const auto& line : hub.out_lines()) {
        EXPECT_NE(level_of(line), "ERROR") << line;
        cancelled += message_of(line) == "request cancelled" ? 1 : 0;
    }
    std::cout << number(ended, "answered") << " answers through the link before its kill, "
              << cancelled << " requests cut by it logged as cancelled\n";
}
#endif

}  // namespace
}  // namespace hub::serve
