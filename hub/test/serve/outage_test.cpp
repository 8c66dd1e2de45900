// The serving hub through a database outage under load: its process log
// writes a run of failures as a few lines, not one per failed request. The
// hub runs on a PostgreSQL cluster of the test's own, which it stops and
// starts again (the shared cluster of the suite stays up).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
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
    const std::string super = cluster.url("PELKO_TEST_PG_SUPERUSER_URL", "postgres");
    ASSERT_TRUE(cluster.sql(super, "create database pelko owner pelko_owner"));
    ASSERT_TRUE(cluster.sql(super, "grant connect on database pelko to pelko_runtime"));
    const std::string owner = cluster.url("PELKO_TEST_PG_OWNER_URL", "pelko");
    ASSERT_EQ(test_support::migrate(owner), "");
    // An operator and a login token whose 32 bytes are all 7.
    const std::string op = "01900000-0000-7000-8000-0000000000b1";
    ASSERT_TRUE(cluster.sql(owner,
                            "insert into access.operators (id, username, password_hash, "
                            "created_at) values ('" +
                                op + "', 'alice', 'x', now())"));
    ASSERT_TRUE(cluster.sql(
        owner,
        "insert into access.api_tokens (id, operator_id, token_hash, kind, scope, expires_at, "
        "created_at) values (gen_random_uuid(), '" +
            op +
            "', sha256(decode(repeat('07', 32), 'hex')), 'login', 'write', now() + interval '1 "
            "day', now())"));
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(7);
    const std::string token(fleet::access::tokens::Token::from_random(bytes).text());

    TextFile url("url", cluster.url("PELKO_TEST_PG_RUNTIME_URL", "pelko"));
    TextFile key("key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    Running hub(test_support::hub_binary, {},
                {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url.path,
                 "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key.path});
    auto started = hub.wait_for_line(
        [](const std::string& line) { return message_of(line) == "hub started"; }, kStartLimit);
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

}  // namespace
}  // namespace hub::serve
