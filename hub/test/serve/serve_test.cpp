// The serving hub as its launcher sees it: the real program on a migrated
// database, its process log on standard output, signals to stop it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json/parse.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fleet/access/listen/listen.hpp"
#include "fleet/access/password.hpp"
#include "fleet/access/tokens.hpp"
#include "serve/database.hpp"
#include "serve/open_files.hpp"
#include "support/inventory.hpp"
#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "support/served.hpp"
#include "support/updater_keys.hpp"
#include "testing/netns.hpp"

namespace hub::serve {
namespace {

using test_support::Login;
using test_support::MigratedDatabase;
using test_support::Running;
using Words = std::vector<std::string>;

constexpr std::chrono::seconds start_limit{40};
constexpr std::chrono::seconds stop_limit{20};

struct UrlFile {
    std::string path;
    explicit UrlFile(const std::string& url)
        : path(::testing::TempDir() + "pelko-serve-url-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter++)) {
        std::ofstream(path) << url << "\n";
    }
    ~UrlFile() { std::remove(path.c_str()); }
    static inline int counter = 0;
};

// One vault key for every hub these tests start.
const std::string& key_file() {
    static const std::string path = [] {
        std::string p = ::testing::TempDir() + "pelko-serve-key-" + std::to_string(::getpid());
        std::ofstream(p) << "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";
        return p;
    }();
    return path;
}

Words serving_env(const UrlFile& url) {
    return {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url.path,
            "PELKO_PERMITTED_NETWORKS=127.0.0.0/8", "PELKO_KEY_FILE=" + key_file()};
}

test_support::Finished health_of(const std::string& listen) {
    return test_support::run_program(test_support::hub_binary, {"health"},
                                     {"PELKO_LISTEN=" + listen});
}

using test_support::message_of;

std::string field_of(const std::string& line, std::string_view name) {
    auto v = boost::json::parse(line);
    const auto& f = v.as_object().at("fields").as_object();
    const auto* x = f.if_contains(name);
    return x != nullptr && x->is_string() ? std::string(x->as_string()) : std::string();
}

auto message_is(std::string text) {
    return [text = std::move(text)](const std::string& line) { return message_of(line) == text; };
}

using test_support::client_tls;
using test_support::connect_to;
using test_support::read_answer;
using test_support::send_all;
using test_support::tls_pair;

// What a hub serving `web_root` starts with, over TLS (with the tests'
// certificate) when `tls`.
Words site_env(const UrlFile& url, const std::string& web_root, bool tls) {
    Words env = serving_env(url);
    env.push_back("PELKO_WEB_ROOT=" + web_root);
    if (tls) {
        env.push_back("PELKO_TLS_CERT_FILE=" + tls_pair().first);
        env.push_back("PELKO_TLS_KEY_FILE=" + tls_pair().second);
    }
    return env;
}

std::string get_health(int port) {
    const int fd = connect_to(port);
    if (fd < 0) {
        return "no connection";
    }
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The receive buffer the stuck client asks for: a tiny window.
constexpr int client_window = 4096;

// Twice the most the kernel can hold of an answer nobody reads: the
// client's receive buffer plus the largest send buffer the hub's socket can
// reach (grown by the kernel, or set by the program up to twice wmem_max).
std::size_t stall_size() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &client_window, sizeof client_window);
    int receive = 0;
    socklen_t length = sizeof receive;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &length);
    ::close(fd);
    std::size_t low = 0, initial = 0, grown = 0, set_max = 0;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> grown;
    std::ifstream("/proc/sys/net/core/wmem_max") >> set_max;
    const std::size_t sending = std::max({grown, 2 * set_max, std::size_t{4} << 20});
    return 2 * (static_cast<std::size_t>(receive) + sending);
}

// A web root whose one asset is too big for the buffers between the hub and
// a client that does not read.
struct StallingSite {
    std::string root;
    explicit StallingSite(std::size_t asset_size)
        : root(::testing::TempDir() + "pelko-serve-web-XXXXXX") {
        if (::mkdtemp(root.data()) == nullptr) {
            root.clear();
            return;
        }
        ::mkdir((root + "/_app").c_str(), 0755);
        std::ofstream(root + "/index.html") << "<!doctype html><title>pelko</title>\n";
        std::ofstream asset(root + "/_app/stall.txt", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::size_t written = 0; written < asset_size; written += block.size()) {
            asset << block;
        }
    }
    ~StallingSite() {
        std::remove((root + "/_app/stall.txt").c_str());
        std::remove((root + "/index.html").c_str());
        ::rmdir((root + "/_app").c_str());
        ::rmdir(root.c_str());
    }
};

// A client with a tiny receive window that asks for the stalling asset and
// reads only the status line of the answer, or -1. Once that line has come,
// the hub is writing an answer bigger than every buffer on the way: the
// write cannot finish, so the connection stays in the middle of a response
// for as long as the client holds it, however slowly either side runs.
int stuck_client(int port, const StallingSite& site) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &client_window, sizeof client_window);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (site.root.empty() || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string request = "GET /_app/stall.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string status = "HTTP/1.1 200 ";
    std::string got(status.size(), '\0');
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        ::recv(fd, got.data(), got.size(), MSG_WAITALL) != static_cast<ssize_t>(got.size()) ||
        got != status) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int port_of(const std::string& listen) {
    return std::stoi(listen.substr(listen.rfind(':') + 1));
}

TEST(Serve, StartsOnTheRuntimeLoginAnswersHealthAndStopsOnSigterm) {
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    // Without a probe deny list, which the harness gives a hub otherwise.
    auto env = serving_env(url);
    env.push_back("PELKO_PROBE_DENY=");
    Running hub(test_support::hub_binary, {}, env);
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const auto listen = field_of(*started, "listen");
    ASSERT_TRUE(listen.starts_with("127.0.0.1:")) << *started;
    const int port = port_of(listen);
    EXPECT_NE(port, 0);

    const auto answer = get_health(port);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;

    auto healthy = health_of(listen);
    EXPECT_EQ(healthy.status, 0) << healthy.err;
    EXPECT_EQ(healthy.err + healthy.out, "");

    EXPECT_EQ(db.query_text(Login::Owner,
                            "select string_agg(cidr::text || ' ' || label, ',') "
                            "from access.permitted_networks"),
              "127.0.0.0/8 PELKO_PERMITTED_NETWORKS");

    hub.signal(SIGTERM);
    EXPECT_TRUE(hub.wait_for_line(message_is("hub stopping"), stop_limit));
    auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, "");
    // The lines before "hub started" are the start's own, in order; without a
    // probe deny list the start warns once.
    std::vector<std::string> messages;
    for (const auto& line : hub.out_lines()) {
        messages.push_back(message_of(line));
    }
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "PELKO_PROBE_DENY is empty: checks may probe the hub's own networks"),
              1);
    const std::vector<std::string> start_lines = {"release bucket", "stale sessions ended",
                                                  "hub started"};
    auto it = messages.begin();
    for (const auto& expected : start_lines) {
        it = std::find(it, messages.end(), expected);
        EXPECT_NE(it, messages.end()) << expected;
    }
}

// One database keeps one hub's permitted networks: a second hub on it ends
// its start, naming both lists, and the first serves on with its own; once
// the first has stopped, the second starts.
TEST(Serve, ASecondHubOnOneDatabaseEndsStartAndLeavesTheFirstItsNetworks) {
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    Running first(test_support::hub_binary, {}, serving_env(url));
    auto started = first.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << first.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));

    auto env = serving_env(url);
    env.push_back("PELKO_PERMITTED_NETWORKS=10.250.50.0/24,fd00::/8");
    auto second = test_support::run_program(test_support::hub_binary, {}, env);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "pelko-hub: another hub serves this database: the networks it permits "
              "(127.0.0.0/8) are kept there under PELKO_PERMITTED_NETWORKS, and this hub's "
              "(10.250.50.0/24, fd00::/8) would take their place. Stop the other hub first, or "
              "serve this one from a database of its own\n");
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select string_agg(cidr::text || ' ' || label, ',') "
                            "from access.permitted_networks"),
              "127.0.0.0/8 PELKO_PERMITTED_NETWORKS");
    // The first still serves 127.0.0.1 past the gate.
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        send_all(fd, "GET /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const auto answer = read_answer(fd);
    ::close(fd);
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 403")) << answer;

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(stop_limit).status, 0);
    Running next(test_support::hub_binary, {}, env);
    EXPECT_TRUE(next.wait_for_line(message_is("hub started"), start_limit))
        << next.wait(stop_limit).err;
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select string_agg(cidr::text, ',' order by cidr) "
                            "from access.permitted_networks"),
              "10.250.50.0/24,fd00::/8");
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(stop_limit).status, 0);
}

// A hub the tests start without a deny list of the test's own is given the
// test hosts' networks alone to reach, so it warns of no empty list.
TEST(Serve, AHubTheTestsStartIsGivenTheTestHostsDenyList) {
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    Running hub(test_support::hub_binary, {}, serving_env(url));
    ASSERT_TRUE(hub.wait_for_line(message_is("hub started"), start_limit))
        << hub.wait(stop_limit).err;
    hub.signal(SIGTERM);
    auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;
    std::string out = end.out;
    for (const auto& line : hub.out_lines()) {
        out += line + "\n";
    }
    EXPECT_NE(out.find("\"hub started\""), std::string::npos) << out;
    EXPECT_EQ(out.find("PELKO_PROBE_DENY is empty"), std::string::npos) << out;
}

// A release bucket on loopback is one the hub may not reach: publishing is
// off from the start, and the log says why.
TEST(Serve, StartsWithPublishingOffForAReleaseBucketOnLoopback) {
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    std::string folder = ::testing::TempDir() + "pelko-releases-XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    config::ReleaseSettings keys;
    const auto pair = test_support::use_updater_key(keys, folder);
    std::ofstream(folder + "/id") << "AKIDSERVE\n";
    std::ofstream(folder + "/secret") << "serve-secret\n";
    Words env = serving_env(url);
    for (const char* setting :
         {"PELKO_RELEASES_ENDPOINT=https://127.0.0.1:9", "PELKO_RELEASES_BUCKET=pelko-releases",
          "PELKO_RELEASES_PUBLIC_BASE=https://127.0.0.1:9"}) {
        env.push_back(setting);
    }
    env.push_back("PELKO_RELEASES_ACCESS_KEY_ID_FILE=" + folder + "/id");
    env.push_back("PELKO_RELEASES_SECRET_ACCESS_KEY_FILE=" + folder + "/secret");
    env.push_back("PELKO_UPDATER_PUBLIC_KEY=" + pair.public_file);
    env.push_back("PELKO_UPDATER_KEY_FILE=" + keys.updater_key_file.string());
    env.push_back("PELKO_UPDATER_KEY_PASSWORD_FILE=" + keys.updater_key_password_file.string());
    Running hub(test_support::hub_binary, {}, env);
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(stop_limit).status, 0);
    std::filesystem::remove_all(folder);
    int off = 0;
    int bucket = 0;
    for (const auto& line : hub.out_lines()) {
        const std::string message = message_of(line);
        if (message ==
            "publishing is off: the release bucket resolves to an address the hub may not reach") {
            ++off;
            EXPECT_EQ(field_of(line, "error"),
                      "The release bucket's endpoint https://127.0.0.1:9 resolves to an address "
                      "the hub may not reach.");
        }
        if (message == "release bucket") {
            ++bucket;
            EXPECT_NE(line.find("\"publishing\":false"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(off, 1);
    EXPECT_EQ(bucket, 1);
}

TEST(Serve, OpensTheLinkSocketInLinkMode) {
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    std::string folder = ::testing::TempDir() + "pelko-link-XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string socket = folder + "/link.sock";
    Words env = {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + url.path,
                 "PELKO_LINK_SOCKET=" + socket, "PELKO_KEY_FILE=" + key_file()};
    Running hub(test_support::hub_binary, {}, env);
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    struct stat st {};
    EXPECT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // In link mode the hub serves loopback and the link mesh only.
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select string_agg(cidr::text, ',' order by cidr) "
                            "from access.permitted_networks"),
              "127.0.0.0/8,::1/128,fd50:454c:4b4f::/48");
    hub.signal(SIGTERM);
    auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;
    ::unlink(socket.c_str());
    ::rmdir(folder.c_str());
}

TEST(Serve, HealthFailsWhenNothingListens) {
    // A port that was free a moment ago: bind one, note it, let it go.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    auto got = health_of("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(
        got.err.starts_with("pelko-hub: the hub is not healthy: the hub cannot be reached ("))
        << got.err;
    EXPECT_EQ(got.out, "");
}

TEST(Serve, SecondSignalDuringTheDrainExitsAtOnce) {
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const StallingSite site(stall_size());
    ASSERT_FALSE(site.root.empty());
    Words env = serving_env(url);
    env.push_back("PELKO_WEB_ROOT=" + site.root);
    Running hub(test_support::hub_binary, {}, env);
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    // A client that has the start of an answer and reads no further keeps
    // the drain waiting.
    const int fd = stuck_client(port_of(field_of(*started, "listen")), site);
    ASSERT_GE(fd, 0);

    hub.signal(SIGINT);
    ASSERT_TRUE(hub.wait_for_line(message_is("hub stopping"), stop_limit));
    hub.signal(SIGTERM);
    EXPECT_TRUE(hub.wait_for_line(message_is("second stop signal; exiting now"), stop_limit));
    auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 1);
    ::close(fd);
}

// Requests of the load test, taken in turn on each connection: what is
// sent and the body that answers it.
struct Exchange {
    std::string request;
    std::string body;
};

std::vector<Exchange> load_exchanges() {
    const std::string query = R"({"query":"{ __typename }"})";
    return {
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "ok"},
        {"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
             std::to_string(query.size()) + "\r\n\r\n" + query,
         R"({"data":{"__typename":"Query"}})"},
    };
}

// Reads one response through `receive` (a blocking read of some bytes: more
// than 0, or the end): false at the end of the stream (or a malformed
// answer); otherwise its status line and body.
template <class Receive>
bool read_response_by(const Receive& receive, std::string& buffered, std::string& status,
                      std::string& body) {
    const auto fill = [&] {
        char chunk[16384];
        const auto n = receive(chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buffered.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t head_end;
    while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
            return false;
        }
    }
    const std::string head = buffered.substr(0, head_end);
    status = head.substr(0, head.find("\r\n"));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto length_at = lower.find("\r\ncontent-length:");
    if (length_at == std::string::npos) {
        return false;
    }
    const auto length = std::stoul(lower.substr(length_at + 17));
    while (buffered.size() < head_end + 4 + length) {
        if (!fill()) {
            return false;
        }
    }
    body = buffered.substr(head_end + 4, length);
    buffered.erase(0, head_end + 4 + length);
    return true;
}

// The same from a blocking socket.
bool read_response(int fd, std::string& buffered, std::string& status, std::string& body) {
    return read_response_by(
        [fd](char* into, std::size_t size) { return ::recv(fd, into, size, 0); }, buffered, status,
        body);
}

TEST(Serve, ServesKeepAliveLoadWithOneLogLinePerRequestAndDrainsOnSigterm) {
    // As many connections as one client address may hold.
    constexpr int connections = 64;
    // Each connection's bound: far more than are made before the stop.
    constexpr int per_connection = 5000;
    // Answers before the stop is asked for.
    constexpr int before_stop = connections * 40;

    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    Running hub(test_support::hub_binary, {}, serving_env(url));
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));

    const auto exchanges = load_exchanges();
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::atomic<int> unconnected{0};
    // Connections with their first answer, and those that ended before it:
    // a client thread the machine runs late connects late, and the stop
    // waits for every connection to be in the load.
    std::atomic<int> serving{0};
    std::atomic<int> gave_up{0};
    std::mutex first_wrong_mutex;
    std::string first_wrong;
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            const int fd = connect_to(port);
            if (fd < 0) {
                ++unconnected;
                ++gave_up;
                return;
            }
            std::string buffered, status, body;
            int i = 0;
            for (; i < per_connection; ++i) {
                const auto& e = exchanges[static_cast<std::size_t>(c + i) % exchanges.size()];
                if (::send(fd, e.request.data(), e.request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(e.request.size())) {
                    break;
                }
                // The end of the stream is the drain closing this connection.
                if (!read_response(fd, buffered, status, body)) {
                    break;
                }
                ++answered;
                if (i == 0) {
                    ++serving;
                }
                if (status != "HTTP/1.1 200 OK" || body != e.body) {
                    std::lock_guard lock(first_wrong_mutex);
                    if (wrong++ == 0) {
                        first_wrong = status + " " + body;
                    }
                }
            }
            if (i == 0) {
                ++gave_up;
            }
            ::close(fd);
        });
    }
    // Reading the log while the load runs keeps the hub's output flowing.
    const auto loaded = hub.wait_for_line(
        [&](const std::string&) {
            return answered >= before_stop && serving + gave_up == connections;
        },
        stop_limit);
    const int serving_at_stop = serving;
    hub.signal(SIGTERM);
    auto end = hub.wait(stop_limit);
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_TRUE(loaded);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(unconnected, 0);
    EXPECT_EQ(serving_at_stop, connections);
    EXPECT_EQ(wrong, 0) << first_wrong;
    EXPECT_GE(answered, before_stop);

    // Every line is one whole JSON object, and each answer has its line.
    // The requests open at the stop end by themselves, none dropped.
    int served = 0;
    bool stopping = false;
    bool dropped = false;
    for (const auto& line : hub.out_lines()) {
        boost::system::error_code ec;
        const auto v = boost::json::parse(line, ec);
        ASSERT_FALSE(ec) << line;
        ASSERT_TRUE(v.is_object()) << line;
        const auto message = message_of(line);
        served += message == "request served" ? 1 : 0;
        stopping = stopping || message == "hub stopping";
        dropped = dropped || message == "drain limit reached; open requests are dropped";
    }
    EXPECT_TRUE(stopping);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(served, answered.load());
}

TEST(Serve, EndsStartWhenTheKeyFileHoldsNoKey) {
    const std::string bad =
        ::testing::TempDir() + "pelko-serve-bad-key-" + std::to_string(::getpid());
    std::ofstream(bad) << "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd\n";  // 30 bytes
    UrlFile url("postgresql://nobody@/none");
    Words env = serving_env(url);
    env.back() = "PELKO_KEY_FILE=" + bad;
    auto end = test_support::run_program(test_support::hub_binary, {}, env);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(
        end.err,
        "pelko-hub: cannot load the credential key from " + bad +
            ": the credential key file does not hold a base64-encoded 32-byte key; that is the "
            "file PELKO_KEY_FILE names\n");
    std::remove(bad.c_str());
}

// The gateway's secret is read at start: a file that cannot serve stops it
// before anything is served, with the file named and why.
TEST(Serve, EndsStartWhenTheGatewaySecretCannotServe) {
    const std::string base =
        ::testing::TempDir() + "pelko-serve-gateway-secret-" + std::to_string(::getpid());
    const std::string short_file = base + "-short";
    const std::string open_file = base + "-open";
    std::ofstream(short_file) << "not thirty-two bytes";
    ::chmod(short_file.c_str(), 0600);
    std::ofstream(open_file) << std::string(32, 'k');
    ::chmod(open_file.c_str(), 0644);
    struct Case {
        std::string file;
        std::string why;
    };
    const std::vector<Case> cases = {
        {short_file, "the file must hold exactly 32 bytes"},
        {open_file, "the file must not be open to its group or others (mode 0600)"},
        {base + "-missing", "No such file or directory"},
    };
    UrlFile url("postgresql://nobody@/none");
    for (const auto& c : cases) {
        Words env = serving_env(url);
        env.push_back("PELKO_GATEWAY_SECRET_FILE=" + c.file);
        auto end = test_support::run_program(test_support::hub_binary, {}, env);
        EXPECT_EQ(end.status, 1) << c.file;
        EXPECT_EQ(end.err,
                  "pelko-hub: cannot load the gateway secret from " + c.file + ": " + c.why + "\n");
    }
    std::remove(short_file.c_str());
    std::remove(open_file.c_str());
}

TEST(Serve, RefusesADatabaseLoginWithTooManyRights) {
    struct Case {
        const char* name;
        Login login;
        bool migrated;
        std::string err;
    };
    const Case cases[] = {
        {"not migrated", Login::Runtime, false,
         "pelko-hub: The events schema is missing. Run the migrate subcommand before serving.\n"},
        {"superuser", Login::Superuser, true,
         "pelko-hub: The hub's database login is a superuser. Serve as a member of pelko_runtime "
         "instead.\n"},
        {"owner", Login::Owner, true,
         "pelko-hub: The hub's database login owns the database, the events schema or a log "
         "table. Run migrations as the owner role and serve as a member of pelko_runtime.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<MigratedDatabase> migrated;
        std::optional<pelko::testing::TestDatabase> bare;
        std::string target;
        if (c.migrated) {
            migrated.emplace();
            target = migrated->database().url(c.login);
        } else {
            bare.emplace();
            target = bare->url(c.login);
        }
        UrlFile url(target);
        auto end = test_support::run_program(test_support::hub_binary, {}, serving_env(url));
        EXPECT_EQ(end.status, 1);
        EXPECT_EQ(end.err, c.err);
        EXPECT_EQ(end.out.find("hub started"), std::string::npos);
    }
}

// The sessions rows a killed hub left open end at the next start, with one
// audit entry each.
TEST(Serve, EndsAtStartTheSessionsAKilledHubLeftOpen) {
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    {
        Running first(test_support::hub_binary, {}, serving_env(url));
        ASSERT_TRUE(first.wait_for_line(message_is("hub started"), start_limit))
            << first.wait(stop_limit).err;
        // Two sessions of the running hub, then it is killed.
        db.run_sql(Login::Owner,
                   "insert into sessions.sessions (id, device_id, device_name, protocol, "
                   "operator_id, operator_name, client_addr, started_at) select "
                   "gen_random_uuid(), null, 'web-1', 'ssh', gen_random_uuid(), 'alice', "
                   "'127.0.0.1', now() from generate_series(1, 2)");
        first.signal(SIGKILL);
        first.wait(stop_limit);
    }
    Running second(test_support::hub_binary, {}, serving_env(url));
    auto ended = second.wait_for_line(message_is("stale sessions ended"), start_limit);
    ASSERT_TRUE(ended) << second.wait(stop_limit).err;
    auto line = boost::json::parse(*ended);
    EXPECT_EQ(line.at("fields").at("ended"), 2) << *ended;
    EXPECT_EQ(
        db.query_text(Login::Owner, "select string_agg(end_reason, ',') from sessions.sessions"),
        "hub_shutdown,hub_shutdown");
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select count(*) from events.audit_log where action = 'end' and "
                            "actor_kind = 'hub'"),
              "2");
    // A stop is an orderly one only once the hub says it has started.
    ASSERT_TRUE(second.wait_for_line(message_is("hub started"), start_limit));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(stop_limit).status, 0);
}

// One POST of a GraphQL request with a bearer token; the whole answer.
std::string post_graphql(int port, const std::string& bearer, const std::string& body) {
    const int fd = connect_to(port);
    if (fd < 0) {
        return "no connection";
    }
    const std::string request =
        "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
        "close\r\nContent-Type: application/json\r\nAuthorization: "
        "Bearer " +
        bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::write(fd, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A ticket still unredeemed when the hub stops ends "hub_shutdown", and the
// hub exits cleanly.
TEST(Serve, EndsAPendingTicketsSessionAtSigterm) {
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string op = "01900000-0000-7000-8000-0000000000a1";
    db.run_sql(Login::Owner,
               "insert into access.operators (id, username, password_hash, "
               "created_at) values ('" +
                   op + "', 'alice', 'x', now())");
    // The token's 32 bytes are all 7; the hub knows it by their digest.
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(7);
    const std::string token(fleet::access::tokens::Token::from_random(bytes).text());
    db.run_sql(Login::Owner,
               "insert into access.api_tokens (id, operator_id, token_hash, kind, scope, "
               "expires_at, created_at) values (gen_random_uuid(), '" +
                   op +
                   "', sha256(decode(repeat('07', 32), 'hex')), 'login', 'write', now() + "
                   "interval '1 day', now())");
    // An address of the test hosts' network, which the hub's deny list leaves
    // it, that no test host holds: the session stays a ticket.
    const auto site = test_support::inventory::add_site(db.database(), "home", "198.51.100.0/24");
    test_support::inventory::DeviceSeed seed;
    seed.host = "198.51.100.3";
    const std::string device =
        test_support::inventory::add_device(db.database(), site, "web-1", seed).to_string();
    db.run_sql(Login::Owner,
               "insert into trust.host_keys (device_id, algorithm, fingerprint_sha256, "
               "public_key, first_seen_at, accepted_at, accepted_by) values ('" +
                   device +
                   "', 'ssh-ed25519', 'SHA256:' || rtrim(encode(sha256(decode('"
                   "AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g', "
                   "'base64')), 'base64'), '='), "
                   "'AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g', "
                   "now(), now(), '" +
                   op + "')");
    Running hub(test_support::hub_binary, {}, serving_env(url));
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));
    const std::string body =
        "{\"query\":\"mutation { startSession(input: {deviceId: \\\"" + device +
        "\\\", protocol: SSH, display: {widthPx: 800, heightPx: 600}}) { token } }\"}";
    const std::string answer = post_graphql(port, token, body);
    EXPECT_NE(answer.find("\"token\":\""), std::string::npos) << answer;
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select count(*) from sessions.sessions where "
                            "ended_at is null"),
              "1");
    hub.signal(SIGTERM);
    auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(db.query_text(Login::Owner, "select end_reason from sessions.sessions"),
              "hub_shutdown");
}

// The operator alice with a sign-in token for a day; the token's text.
std::string signed_in_operator(MigratedDatabase& db) {
    const std::string op = "01900000-0000-7000-8000-0000000000a1";
    db.run_sql(Login::Owner,
               "insert into access.operators (id, username, password_hash, created_at) values ('" +
                   op + "', 'alice', 'x', now())");
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(7);
    const std::string token(fleet::access::tokens::Token::from_random(bytes).text());
    db.run_sql(Login::Owner,
               "insert into access.api_tokens (id, operator_id, token_hash, kind, scope, "
               "expires_at, created_at) values (gen_random_uuid(), '" +
                   op +
                   "', sha256(decode(repeat('07', 32), 'hex')), 'login', 'write', now() + "
                   "interval '1 day', now())");
    return token;
}

// A stop tells every GraphQL socket: one signed in with a live subscription
// and one still in its sign-in window both get a close with 1001 before the
// hub exits, and the hub exits cleanly within its drain.
TEST(Serve, ClosesEveryGraphqlSocketWith1001AtSigterm) {
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    Running hub(test_support::hub_binary, {}, serving_env(url));
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const std::string port = std::to_string(port_of(field_of(*started, "listen")));

    const std::string source(PELKO_SOURCE_DIR);
    Running client(
        "/usr/bin/node",
        {source + "/hub/test/serve/stop_client.mjs", source + "/tools/peers", port, token},
        {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(
        client.wait_for_line([](const std::string& line) { return line == "ready"; }, start_limit))
        << client.wait(stop_limit).err;
    hub.signal(SIGTERM);
    auto seen_line = client.wait_for_line(
        [](const std::string& line) { return line.starts_with("{"); }, stop_limit);
    const auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;
    ASSERT_TRUE(seen_line) << client.wait(stop_limit).err;
    const auto seen = boost::json::parse(*seen_line).as_object();
    EXPECT_FALSE(seen.contains("timeout")) << *seen_line;
    for (const std::string_view name : {"subscribed", "waiting"}) {
        const auto& socket = seen.at(name).as_object();
        EXPECT_EQ(socket.at("code"), 1001) << name << ": " << *seen_line;
        EXPECT_EQ(socket.at("reason"), "") << name << ": " << *seen_line;
    }
    const auto& messages = seen.at("subscribed").at("messages").as_array();
    EXPECT_EQ(messages, (boost::json::array{"connection_ack", "pong"})) << *seen_line;
}

int connect_v6_from(int port, const std::string& from);

// A TCP connection to 127.0.0.1:port from the loopback address `from`
// (blocking, each read bounded), or -1; its receive buffer is asked to be
// `window` bytes when that is not 0. From an IPv6 address, to [::1]:port
// (see connect_v6_from).
int connect_from(int port, const std::string& from, int window = 0) {
    if (from.find(':') != std::string::npos) {
        return connect_v6_from(port, from);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (window > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first half of a TLS ClientHello as this client sends it.
std::string half_hello() {
    SSL* ssl = SSL_new(client_tls());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    (void)SSL_connect(ssl);
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(out, &bytes);
    std::string hello(bytes, static_cast<std::size_t>(size));
    SSL_free(ssl);
    return hello.substr(0, hello.size() / 2);
}

// A client's connection from a loopback address, plain or under TLS; its
// blocking reads are bounded by the socket's receive limit.
struct Line {
    int fd = -1;
    SSL* ssl = nullptr;

    Line() = default;
    Line(Line&& other) noexcept
        : fd(std::exchange(other.fd, -1)), ssl(std::exchange(other.ssl, nullptr)) {}
    Line& operator=(Line&& other) noexcept {
        if (this != &other) {
            close();
            fd = std::exchange(other.fd, -1);
            ssl = std::exchange(other.ssl, nullptr);
        }
        return *this;
    }
    ~Line() { close(); }

    // Connects from `from`, with a whole handshake when `tls` (and a
    // receive buffer of `window` bytes when not 0); empty, or what went
    // wrong.
    std::string open(int port, const std::string& from, bool tls, int window = 0) {
        fd = connect_from(port, from, window);
        if (fd < 0) {
            return "no connection";
        }
        if (tls) {
            ssl = SSL_new(client_tls());
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) != 1) {
                close();
                return "no handshake";
            }
        }
        return {};
    }

    bool send(std::string_view bytes) {
        if (ssl != nullptr) {
            return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
                   static_cast<int>(bytes.size());
        }
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Some bytes (more than 0), or the end of the stream or a failure.
    ssize_t receive(char* into, std::size_t size) {
        if (ssl != nullptr) {
            return SSL_read(ssl, into, static_cast<int>(size));
        }
        return ::recv(fd, into, size, 0);
    }

    // What came after `bytes` were sent, until the stream ended; nothing
    // when they could not be sent.
    std::string send_then_read_all(std::string_view bytes) {
        std::string got;
        if (send(bytes)) {
            char chunk[4096];
            ssize_t n;
            while ((n = receive(chunk, sizeof chunk)) > 0) {
                got.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return got;
    }

    bool read_response(std::string& buffered, std::string& status, std::string& body) {
        return read_response_by(
            [this](char* into, std::size_t size) { return receive(into, size); }, buffered, status,
            body);
    }

    // Without a close_notify: the hub may have closed its end already.
    void close() {
        if (ssl != nullptr) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// One end of a GraphQL WebSocket as a client sees it, spoken byte for byte
// so that every read is bounded by the socket's receive limit.
struct RawSocket {
    Line line;
    std::string buffered;  // what came past what was read

    bool fill() {
        char chunk[4096];
        const auto n = line.receive(chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buffered.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Opens the socket from `from`, over TLS when `tls`; the status line of
    // the hub's answer.
    std::string open(int port, const std::string& from, bool tls = false) {
        if (auto failed = line.open(port, from, tls); !failed.empty()) {
            return failed;
        }
        const std::string upgrade =
            "GET /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: graphql-transport-ws\r\n\r\n";
        if (!line.send(upgrade)) {
            return "not sent";
        }
        std::size_t head_end;
        while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return "no answer: " + buffered;
            }
        }
        std::string status = buffered.substr(0, buffered.find("\r\n"));
        if (status.starts_with("HTTP/1.1 101")) {
            buffered.erase(0, head_end + 4);
            return status;
        }
        // What a refusal said, its body included.
        std::string body;
        std::string rest = std::exchange(buffered, {});
        if (!line.read_response(rest, status, body)) {
            return "unreadable: " + rest;
        }
        return status + " " + body;
    }

    // Sends one text message, masked as a client's must be.
    bool send_text(const std::string& text) {
        std::string frame(1, '\x81');
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xff);
        }
        const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
        frame.append(mask, sizeof mask);
        for (std::size_t i = 0; i < text.size(); ++i) {
            frame += static_cast<char>(text[i] ^ mask[i % 4]);
        }
        return line.send(frame);
    }

    // The next message: a text's own text, a close as "close CODE REASON",
    // or "ended" when the stream ended or the read's limit passed first.
    std::string next() {
        while (buffered.size() < 2 || buffered.size() < 2 + header_extra() + length()) {
            if (!fill()) {
                return "ended";
            }
        }
        const auto opcode = static_cast<unsigned char>(buffered[0]) & 0x0f;
        std::string payload = buffered.substr(2 + header_extra(), length());
        buffered.erase(0, 2 + header_extra() + length());
        if (opcode != 0x8) {
            return payload;
        }
        if (payload.size() < 2) {
            return "close";
        }
        const unsigned code =
            static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
        return "close " + std::to_string(code) + " " + payload.substr(2);
    }

    void close() { line.close(); }

  private:
    std::size_t header_extra() const {
        return (static_cast<unsigned char>(buffered[1]) & 0x7f) == 126 ? 2 : 0;
    }
    std::size_t length() const {
        const std::size_t short_length = static_cast<unsigned char>(buffered[1]) & 0x7f;
        if (short_length < 126) {
            return short_length;
        }
        if (buffered.size() < 4) {
            return 0;  // read on: the length itself is not all there
        }
        return static_cast<std::size_t>(static_cast<unsigned char>(buffered[2])) << 8 |
               static_cast<unsigned char>(buffered[3]);
    }
};

// What the crowd of signed-out sockets and the operator saw.
struct Crowding {
    int switched = 0;                   // upgrades answered 101
    std::vector<std::string> refusals;  // upgrades answered otherwise
    int displaced = 0;                  // crowd sockets the hub closed
    std::vector<std::string> wrong_closes;
    int open = 0;  // crowd sockets still open at the end
    int answered = 0;
    std::vector<std::string> wrong_answers;
    std::string operator_signed_in;  // the operator's socket's first message
    std::string operator_after;      // its answer to a ping once the crowd came
};

// Reads each crowd socket that has something to read (a close), waiting
// at most `wait` for the first; each is closed, and opened anew from its
// address when `reopen`.
void reap(std::vector<RawSocket>& crowd, const std::vector<std::string>& from, int port,
          bool reopen, int wait, Crowding& seen) {
    std::vector<pollfd> polled;
    for (const auto& c : crowd) {
        polled.push_back({c.line.fd, POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), wait) <= 0) {
        return;
    }
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        if (crowd[i].line.fd < 0 || polled[i].revents == 0) {
            continue;
        }
        const auto closing = crowd[i].next();
        ++seen.displaced;
        if (closing != "close 4408 Connection initialisation timeout") {
            seen.wrong_closes.push_back(closing);
        }
        crowd[i].close();
        if (!reopen) {
            continue;
        }
        crowd[i] = RawSocket{};
        const auto status = crowd[i].open(port, from[i]);
        if (status.starts_with("HTTP/1.1 101")) {
            ++seen.switched;
        } else {
            seen.refusals.push_back(status);
            crowd[i].close();
        }
    }
}

// Sockets that never sign in fill every connection slot of the hub, from
// more addresses than the slots need, and each closed one is opened again
// at once: the operator's requests from an address of their own are all
// answered, each displacing the signed-out socket that waited longest (it
// sees the close of a sign-in window's end), and the operator's own socket,
// signed in before the crowd came and so the oldest, stays open.
TEST(Serve, ServesTheOperatorWhileSignedOutSocketsFillTheHub) {
    // More than the hub's 1,024 connection slots, from 19 addresses, each
    // below its 64; the operator comes from an address of their own.
    constexpr int crowd_size = 1100;
    constexpr int crowd_addresses = 19;
    const std::string operator_address = "127.0.0.50";
    constexpr int operator_rounds = 10;
    // Open descriptors the test and the hub each need: the crowd's sockets
    // (both ends here and there), the slots and the hub's own.
    constexpr rlim_t descriptors = 4096;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < descriptors) {
        files.rlim_cur = std::min(descriptors, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < descriptors) {
        GTEST_SKIP() << "at most " << files.rlim_max << " open files";
    }

    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    Running hub(test_support::hub_binary, {}, serving_env(url));
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));

    Crowding seen;
    std::atomic<bool> done{false};
    std::thread crowding([&] {
        RawSocket operator_socket;
        if (operator_socket.open(port, operator_address).starts_with("HTTP/1.1 101") &&
            operator_socket.send_text(R"({"type":"connection_init","payload":{"authorization":)"
                                      R"("Bearer )" +
                                      token + R"("}})")) {
            seen.operator_signed_in = operator_socket.next();
        }
        std::vector<RawSocket> crowd(crowd_size);
        std::vector<std::string> from;
        for (int i = 0; i < crowd_size; ++i) {
            from.push_back("127.0.0." + std::to_string(2 + i % crowd_addresses));
            const auto status = crowd[i].open(port, from.back());
            if (status.starts_with("HTTP/1.1 101")) {
                ++seen.switched;
            } else {
                seen.refusals.push_back(status);
                crowd[i].close();
            }
        }
        const auto exchanges = load_exchanges();
        for (int round = 0; round < operator_rounds; ++round) {
            for (const auto& e : exchanges) {
                reap(crowd, from, port, true, 0, seen);
                const int fd = connect_from(port, operator_address);
                std::string buffered, status, body;
                if (fd >= 0 &&
                    ::send(fd, e.request.data(), e.request.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(e.request.size()) &&
                    read_response(fd, buffered, status, body) && status == "HTTP/1.1 200 OK" &&
                    body == e.body) {
                    ++seen.answered;
                } else {
                    seen.wrong_answers.push_back(status + " " + body);
                }
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
        if (operator_socket.send_text(R"({"type":"ping"})")) {
            seen.operator_after = operator_socket.next();
        }
        // The closes of the last displaced sockets, once they are all here:
        // a poll without a close in it waits this long.
        constexpr int quiet_ms = 500;
        for (int before = -1; before != seen.displaced;) {
            before = seen.displaced;
            reap(crowd, from, port, false, quiet_ms, seen);
        }
        for (auto& c : crowd) {
            seen.open += c.line.fd >= 0 ? 1 : 0;
            c.close();
        }
        operator_socket.close();
        done = true;
    });
    // Reading the log while the crowd comes keeps the hub's output flowing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < until) {
        hub.wait_for_line([](const std::string&) { return false; }, std::chrono::milliseconds(100));
    }
    crowding.join();
    hub.signal(SIGTERM);
    const auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;

    EXPECT_NE(seen.operator_signed_in.find(R"("type":"connection_ack")"), std::string::npos)
        << seen.operator_signed_in;
    EXPECT_NE(seen.operator_after.find(R"("type":"pong")"), std::string::npos)
        << "the signed-in socket stays: " << seen.operator_after;
    EXPECT_EQ(seen.answered, operator_rounds * 2);
    EXPECT_TRUE(seen.wrong_answers.empty()) << seen.wrong_answers.front();
    EXPECT_TRUE(seen.refusals.empty()) << seen.refusals.size() << ": " << seen.refusals.front();
    EXPECT_GE(seen.switched, crowd_size);
    EXPECT_TRUE(seen.wrong_closes.empty()) << seen.wrong_closes.front();
    // Never more than the slots: the operator's socket and the crowd's.
    EXPECT_LE(seen.open, 1023);
    EXPECT_EQ(seen.switched - seen.displaced, seen.open);
}

// A connection from `from` (an IPv6 address routed to this namespace's
// loopback) to [::1]:port, blocking, each read bounded; -1 when it could
// not be made.
int connect_v6_from(int port, const std::string& from) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // An address of a prefix routed to the loopback is no address of an
    // interface: IPv6 binds it only so.
    const int free_bind = 1;
    ::setsockopt(fd, SOL_IP, IP_FREEBIND, &free_bind, sizeof free_bind);
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from.c_str(), &source.sin6_addr);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client with an IPv6 /64 has as many addresses as it likes, and the hub
// counts them as one client: 64 connections from 64 addresses of one /64
// hold what one address may, so that a client of another /64 is served
// beside them and none of them gives way for it, while the next from yet
// another address of the /64, which sends its request as a person's client
// does, takes the place of the oldest of them, which sent nothing. The hub
// runs in a namespace of its own, where two /64s of 2001:db8::/32 are
// routed to its loopback.
TEST(Serve, CountsAnIpv6ClientByItsSlash64) {
    PELKO_SKIP_UNLESS_ROOT();
    pelko::testing::NetnsHost host;
    const std::string crowded = "2001:db8:5:6::";
    const std::string other = "2001:db8:5:7::";
    for (const auto& net : {crowded, other}) {
        const auto routed = host.run("ip -6 route add local " + net + "/64 dev lo");
        ASSERT_EQ(routed.status, 0) << routed.output;
    }
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    Running hub("/usr/sbin/ip", {"netns", "exec", host.name(), test_support::hub_binary},
                {"PELKO_LISTEN=[::1]:0", "PELKO_DATABASE_URL_FILE=" + url.path,
                 "PELKO_PERMITTED_NETWORKS=2001:db8::/32", "PELKO_KEY_FILE=" + key_file()});
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const std::string listen = field_of(*started, "listen");
    const int port = std::stoi(listen.substr(listen.rfind(':') + 1));

    std::vector<int> held;
    std::string past_limit;
    std::string elsewhere;
    bool gave_way_for_elsewhere = false;
    bool oldest_closed = false;
    // Sockets belong to the namespace of the thread that makes them.
    std::thread client([&] {
        const int ns = ::open(("/run/netns/" + host.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            past_limit = "not in the namespace";
            return;
        }
        ::close(ns);
        const auto ask = [port](const std::string& from) {
            const int fd = connect_v6_from(port, from);
            if (fd < 0) {
                return std::string("no connection");
            }
            const std::string request = "GET /health HTTP/1.1\r\nHost: [::1]\r\n\r\n";
            std::string got;
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
                char chunk[4096];
                ssize_t n;
                while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
                    got.append(chunk, static_cast<std::size_t>(n));
                    if (got.find("\r\n\r\n") != std::string::npos &&
                        (got.ends_with("ok") || got.ends_with("."))) {
                        break;
                    }
                }
            }
            ::close(fd);
            return got;
        };
        for (int i = 0; i < 64; ++i) {
            const auto from = crowded + std::to_string(i + 1) + ":" + std::to_string(i * 7 + 1);
            held.push_back(connect_v6_from(port, from));
        }
        elsewhere = ask(other + "1");
        for (const int fd : held) {
            pollfd ready{fd, POLLIN, 0};
            if (fd >= 0 && ::poll(&ready, 1, 0) != 0) {
                gave_way_for_elsewhere = true;
            }
        }
        past_limit = ask(crowded + "ffff:1");
        // The oldest is closed (each read bounded).
        char byte;
        oldest_closed = held.front() >= 0 && ::recv(held.front(), &byte, 1, 0) == 0;
    });
    client.join();
    EXPECT_EQ(std::count(held.begin(), held.end(), -1), 0) << "64 connections made";
    EXPECT_TRUE(elsewhere.starts_with("HTTP/1.1 200")) << elsewhere;
    EXPECT_FALSE(gave_way_for_elsewhere);
    EXPECT_TRUE(past_limit.starts_with("HTTP/1.1 200")) << past_limit;
    EXPECT_TRUE(oldest_closed);
    for (const int fd : held) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(stop_limit).status, 0);
}

// The soft and hard limits on open files of a running process.
std::pair<std::uint64_t, std::uint64_t> open_files_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.starts_with("Max open files")) {
            std::istringstream words(line.substr(14));
            std::uint64_t soft = 0;
            std::uint64_t hard = 0;
            words >> soft >> hard;
            return {soft, hard};
        }
    }
    return {0, 0};
}

// The warnings of a hard limit on open files below what serving may hold
// open: one for a table made to fit, one for the smallest table, which does
// not.
constexpr std::string_view table_made_to_fit =
    "the open-file limit is below what serving may hold open";
constexpr std::string_view smallest_table =
    "the open-file limit is below what even the smallest connection table needs";

bool tells_a_smaller_table(const std::string& line) {
    const auto message = message_of(line);
    return message == table_made_to_fit || message == smallest_table;
}

// At start the soft limit on open files goes up to the hard one, and a hard
// limit below what serving may hold open is told, once, with the smaller
// table the hub makes to fit under it; under a hard limit too low even for
// the smallest table the hub makes that one, and says what it needs. The hub
// serves either way.
TEST(Serve, RaisesItsLimitOnOpenFilesToTheHardOne) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // What serving may hold open with `connections` in each pool, term by
    // term: the TCP and link pools' slots, the connections answered past a
    // limit, one outgoing connection per session, the database pool and the
    // hub's own files.
    const auto holds = [database = pool_settings().max_connections](std::uint64_t connections) {
        return connections + connections + fleet::access::listen::serve::over_limit_answers +
               connections + database + open_files::own_files;
    };
    const std::uint64_t needed = holds(fleet::access::listen::serving_limits.connections);
    const std::uint64_t least_needed = holds(open_files::least_connections);
    const struct {
        const char* what;
        std::string limit;
        std::uint64_t hard;
    } cases[] = {
        {"soft 1,024", "ulimit -Sn 1024", own.rlim_max},
        {"hard 2,048", "ulimit -n 2048", 2048},
        // Short by one: a figure that lost any of its terms would fit.
        {"hard one short", "ulimit -n " + std::to_string(needed - 1), needed - 1},
        // Both sides of the smallest table's figure, and limits well below
        // it, under which the most connections that fit would be none.
        {"hard at the smallest table", "ulimit -n " + std::to_string(least_needed), least_needed},
        {"hard one short of the smallest table", "ulimit -n " + std::to_string(least_needed - 1),
         least_needed - 1},
        {"hard 150", "ulimit -n 150", 150},
        {"hard 100", "ulimit -n 100", 100},
    };
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.hard > own.rlim_max) {
            ADD_FAILURE() << "this test's own hard limit is " << own.rlim_max;
            continue;
        }
        Running hub("/bin/sh", {"-c", c.limit + " && exec \"$0\"", test_support::hub_binary},
                    serving_env(url));
        auto started = hub.wait_for_line(message_is("hub started"), start_limit);
        ASSERT_TRUE(started) << hub.wait(stop_limit).err;
        const auto [soft, hard] = open_files_of(hub.pid());
        EXPECT_EQ(hard, c.hard);
        EXPECT_EQ(soft, hard);
        std::vector<std::string> told;
        for (const auto& line : hub.out_lines()) {
            if (tells_a_smaller_table(line)) {
                told.push_back(line);
            }
        }
        ASSERT_EQ(told.size(), c.hard < needed ? 1u : 0u);
        if (!told.empty()) {
            const auto line = boost::json::parse(told[0]);
            const auto& fields = line.at("fields").as_object();
            EXPECT_EQ(fields.at("limit").to_number<std::uint64_t>(), c.hard) << told[0];
            const auto connections = fields.at("connections").to_number<std::uint64_t>();
            if (c.hard < least_needed) {
                EXPECT_EQ(message_of(told[0]), smallest_table);
                EXPECT_EQ(fields.at("needed").to_number<std::uint64_t>(), least_needed) << told[0];
                EXPECT_EQ(connections, open_files::least_connections) << told[0];
            } else {
                EXPECT_EQ(message_of(told[0]), table_made_to_fit);
                EXPECT_EQ(fields.at("needed").to_number<std::uint64_t>(), needed) << told[0];
                // The most connections whose needs fit under the limit.
                EXPECT_LE(holds(connections), c.hard) << told[0];
                EXPECT_GT(holds(connections + 1), c.hard) << told[0];
            }
            EXPECT_EQ(line.at("level"), "WARN") << told[0];
        }
        EXPECT_NE(get_health(port_of(field_of(*started, "listen"))).find("ok"), std::string::npos);
        hub.signal(SIGTERM);
        EXPECT_EQ(hub.wait(stop_limit).status, 0);
    }
}

// Open descriptors a test of a crowd needs: the crowd's sockets and the
// hub's; false (and the test is to skip) when the system allows fewer.
bool enough_descriptors() {
    constexpr rlim_t descriptors = 4096;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < descriptors) {
        files.rlim_cur = std::min(descriptors, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return files.rlim_cur >= descriptors;
}

// How a client that stops reading behaves, drawn at random.
struct Unreading {
    int pipelined = 8;         // the requests for the large file it sends at once
    int window = 1;            // the receive buffer it asks for (1: its least)
    std::size_t read = 0;      // the bytes it reads before it stops
    bool half_closed = false;  // it shuts its sending side after the requests

    static Unreading drawn(std::mt19937& random) {
        Unreading u;
        u.pipelined = std::uniform_int_distribution<int>(1, 8)(random);
        u.window = random() % 2 == 0 ? 1 : 4096;
        u.read = random() % 2 == 0
                     ? 0
                     : std::uniform_int_distribution<std::size_t>(1, 256 << 10)(random);
        u.half_closed = random() % 4 == 0;
        return u;
    }
    std::string shown() const {
        return std::to_string(pipelined) + " requests, a window of " + std::to_string(window) +
               ", " + std::to_string(read) + " bytes read" + (half_closed ? ", half closed" : "");
    }
};

// Clients that stop reading, their receive buffers small, asking for a
// large file once or again and again on one connection: the hub's write
// stalls, and after the stall limit it closes each connection (under TLS
// its close_notify meets the stalled stream), stays up and serves the next
// client. The first never reads, its window at its least, eight requests
// sent at once; what the others do is drawn at random, and a failure names
// it.
class StalledWrites : public ::testing::TestWithParam<bool> {};

TEST_P(StalledWrites, CloseTheConnectionAndLeaveTheHubServing) {
    const bool tls = GetParam();
    constexpr int clients = 3;
    // Past the stall limit: the time the hub takes to see the stall and close.
    const auto close_limit =
        fleet::access::listen::serving_limits.write_stall + std::chrono::seconds(30);
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    // OpenSSL writes to sockets the hub may have closed already.
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::size_t asset_size = stall_size();
    const StallingSite site(asset_size);
    ASSERT_FALSE(site.root.empty());
    const Words env = site_env(url, site.root, tls);
    Running hub(test_support::hub_binary, {}, env);
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));

    const std::string ask = "GET /_app/stall.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<Line> lines(clients);
    std::vector<std::string> hub_ends;
    std::string drawn = "seed " + std::to_string(seed) + ":";
    for (auto& line : lines) {
        // The first as the shape seen to kill the hub; the others drawn.
        const auto u = &line == &lines.front() ? Unreading() : Unreading::drawn(random);
        drawn += " [" + u.shown() + "]";
        SCOPED_TRACE(drawn);
        ASSERT_EQ(line.open(port, "127.0.0.1", tls, u.window), "");
        std::string asks;
        for (int i = 0; i < u.pipelined; ++i) {
            asks += ask;
        }
        ASSERT_TRUE(line.send(asks));
        if (u.half_closed) {
            ::shutdown(line.fd, SHUT_WR);
        }
        char chunk[16384];
        ssize_t n = 1;
        for (std::size_t got = 0; got < u.read && n > 0; got += static_cast<std::size_t>(n)) {
            n = line.receive(chunk, std::min(sizeof chunk, u.read - got));
        }
        sockaddr_in own{};
        socklen_t length = sizeof own;
        ::getsockname(line.fd, reinterpret_cast<sockaddr*>(&own), &length);
        hub_ends.push_back("( sport = :" + std::to_string(port) +
                           " and dport = :" + std::to_string(ntohs(own.sin_port)) + " )");
    }
    SCOPED_TRACE(drawn);
    // The hub's end of each connection leaves "established" once the hub
    // closed it; what it had sent waits behind the client's shut window.
    const auto open_at_hub = [](const std::string& filter) {
        const auto shown = test_support::run_program(
            "/usr/bin/ss", {"-Htn", "state", "established", filter}, {"PATH=/usr/bin:/bin"});
        return shown.status != 0 || !shown.out.empty();
    };
    const auto deadline = std::chrono::steady_clock::now() + close_limit;
    for (const auto& filter : hub_ends) {
        while (open_at_hub(filter) && std::chrono::steady_clock::now() < deadline) {
            hub.wait_for_line([](const std::string&) { return false; },
                              std::chrono::milliseconds(200));
        }
        EXPECT_FALSE(open_at_hub(filter)) << filter << " still open at the hub";
    }

    // Each client, reading at last, finds its answers cut short.
    for (auto& line : lines) {
        std::size_t got = 0;
        char chunk[65536];
        ssize_t n;
        while ((n = line.receive(chunk, sizeof chunk)) > 0) {
            got += static_cast<std::size_t>(n);
        }
        EXPECT_LT(got, asset_size) << "a whole answer came";
    }
    // And the next client is served.
    Line fresh;
    ASSERT_EQ(fresh.open(port, "127.0.0.1", tls), "")
        << "the hub ended with " << hub.wait(stop_limit).status;
    std::string buffered, status, body;
    ASSERT_TRUE(fresh.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(fresh.read_response(buffered, status, body));
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_NE(body.find("<title>pelko</title>"), std::string::npos) << body;
    hub.signal(SIGTERM);
    const auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, StalledWrites, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Tls" : "Plain");
                         });

// What each connection of a crowd does.
enum class Flood {
    Silent,          // TCP, nothing sent
    PartialHead,     // half a request head
    HandshakeBegun,  // a TLS client hello, then nothing
    HandshakeDone,   // a whole TLS handshake, then nothing
    HalfHello,       // half a TLS ClientHello, then nothing
    KeepAlive,       // a whole signed-out request, and another at each turn
    SlowBody,        // a signed-out POST announcing 20,000 bytes, then a byte at each turn
    ReadKey,         // signed in with a read-only key: a quiet socket, or a post at each turn
    FewerRights,     // a quiet socket signed in with a read-only, agent or builder credential
    WrongLogin,      // a sign-in with a wrong password, and another at each turn
    UnreadSocket,    // a WebSocket upgrade, never signed in, nothing read of the answer
};

// The open-file limits the hub starts under.
enum class Files {
    Plenty,    // this process's
    Soft1024,  // the common soft limit of 1,024, the hard one this process's
    Hard1024,  // a hard limit of 1,024
};

struct FloodCase {
    const char* name;
    Flood kind;
    int addresses;
    bool tls;
    Files files = Files::Plenty;
    std::chrono::milliseconds every{0};  // a turn of each connection; 0 for none
    // Beside the crowd, threads that each connect, send a head and close,
    // as fast as they can, from `churn_addresses` addresses of their own.
    int churners = 0;
    int first_address = 0;  // the crowd's addresses start at this one
    // Each connection from an address never used before, consecutive ones
    // in different /24s of this many (0: the crowd's own addresses), each
    // reset once it had its answer, or 0-50 ms after it sent its request
    // when `resets`.
    int fresh = 0;
    bool resets = false;
    const char* at = nullptr;  // every connection from this address, when set
    // A fresh crowd's connection closed instead 0-50 ms after it sent its
    // request, nothing read (a FIN, no reset; over TLS without a
    // close_notify, or after one when `notifies`).
    bool closes = false;
    bool notifies = false;
    // A fresh crowd made by this many crowds at once, of which this one is
    // the first_address-th: each uses every fresh_parts-th address.
    int fresh_parts = 1;
};

// The address of a crowd's k-th address: 127.0.1.1 on, 250 to a third
// octet, 127.0.3.x left to the operator.
std::string crowd_address(int k) {
    int third = 1 + k / 250;
    if (third >= 3) {
        ++third;
    }
    return "127.0." + std::to_string(third) + "." + std::to_string(1 + k % 250);
}

// The k-th address of a crowd that comes from addresses never used, over
// `networks` /24s from 127.64.0.0 on.
std::string fresh_address(int k, int networks) {
    const int net = k % networks;
    return "127." + std::to_string(64 + net / 250) + "." + std::to_string(1 + net % 250) + "." +
           std::to_string(1 + k / networks % 250);
}

// The churners' addresses, apart from the crowd's.
constexpr int churn_addresses = 3000;
std::string churn_address(int k) {
    return "127.1." + std::to_string(k / 250) + "." + std::to_string(1 + k % 250);
}

void PrintTo(const FloodCase& c, std::ostream* out) {
    *out << c.name;
}

// The signed-out requests of a keep-alive crowd, taken in turn by its
// connections: a health check, a GraphQL request without a token, and one
// with a token the hub never gave.
std::vector<std::string> signed_out_requests() {
    const std::string query = R"({"query":"{ __typename }"})";
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(9);
    const std::string bogus(fleet::access::tokens::Token::from_random(bytes).text());
    const auto post = [&query](const std::string& authorization) {
        return "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
               authorization + "Content-Length: " + std::to_string(query.size()) + "\r\n\r\n" +
               query;
    };
    return {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", post(""),
            post("Authorization: Bearer " + bogus + "\r\n")};
}

// What a crowd's connection sends once open, and at each of its turns.
struct Sending {
    std::string first;
    std::string again;
};

// A signed-in GraphQL request, kept alive, with `token`.
std::string signed_in_post(const std::string& token, bool close) {
    const std::string query = R"({"query":"{ __typename }"})";
    return std::string("POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
           (close ? "Connection: close\r\n" : "") +
           "Content-Type: application/json\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query;
}

std::string socket_init(const std::string& token) {
    return R"({"type":"connection_init","payload":{"authorization":"Bearer )" + token + R"("}})";
}

// A signed-out sign-in with a wrong password, kept alive.
std::string wrong_login() {
    const std::string query =
        R"({"query":"mutation { login(input: {username: \"nobody\", password: )"
        R"(\"not the password\"}) { token } }"})";
    return "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(query.size()) + "\r\n\r\n" + query;
}

Sending sending_of(Flood kind, std::size_t connection, const std::string& key) {
    switch (kind) {
        case Flood::WrongLogin:
            return {wrong_login(), wrong_login()};
        case Flood::FewerRights:
            return {socket_init(key), ""};
        case Flood::UnreadSocket:
            return {
                "GET /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: graphql-transport-ws\r\n"
                "\r\n",
                ""};
        case Flood::ReadKey: {
            if (connection % 2 == 0) {
                return {socket_init(key), ""};
            }
            const auto post = signed_in_post(key, false);
            return {post, post};
        }
        case Flood::PartialHead:
            return {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""};
        case Flood::HalfHello: {
            static const auto half = half_hello();
            return {half, ""};
        }
        case Flood::KeepAlive: {
            static const auto requests = signed_out_requests();
            const auto& request = requests[connection % requests.size()];
            return {request, request};
        }
        case Flood::SlowBody:
            return {
                "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                "application/json\r\nContent-Length: 20000\r\n\r\n{",
                " "};
        default:
            return {};
    }
}

// One connection of a crowd from `from`, not blocking once open; closed
// when the hub would not have it (closed at once, or its handshake
// refused).
Line crowd_connection(const FloodCase& c, int port, const std::string& from,
                      const std::string& first) {
    Line line;
    switch (c.kind) {
        case Flood::Silent:
        case Flood::PartialHead:
        case Flood::HalfHello:
            line.fd = connect_from(port, from);
            if (line.fd >= 0 && !first.empty()) {
                (void)line.send(first);
            }
            break;
        case Flood::HandshakeBegun:
        case Flood::HandshakeDone: {
            line.fd = connect_from(port, from);
            if (line.fd < 0) {
                break;
            }
            if (c.kind == Flood::HandshakeBegun) {
                // The hello goes out, and the answer is never read.
                ::fcntl(line.fd, F_SETFL, ::fcntl(line.fd, F_GETFL) | O_NONBLOCK);
            }
            SSL* ssl = SSL_new(client_tls());
            SSL_set_fd(ssl, line.fd);
            const int done = SSL_connect(ssl);
            // Freed without a close_notify; the descriptor stays open.
            SSL_free(ssl);
            if (c.kind == Flood::HandshakeDone && done != 1) {
                line.close();
            }
            break;
        }
        case Flood::KeepAlive:
        case Flood::SlowBody:
        case Flood::WrongLogin:
        case Flood::UnreadSocket:
            if (!line.open(port, from, c.tls).empty() || !line.send(first)) {
                line.close();
            }
            break;
        case Flood::ReadKey:
        case Flood::FewerRights: {
            if (first.starts_with("POST")) {
                if (!line.open(port, from, c.tls).empty() || !line.send(first)) {
                    line.close();
                }
                break;
            }
            // A socket: upgraded, then signed in, never waiting for the ack.
            RawSocket socket;
            if (socket.open(port, from, c.tls).starts_with("HTTP/1.1 101") &&
                socket.send_text(first)) {
                line = std::move(socket.line);
            }
            break;
        }
    }
    if (line.fd >= 0) {
        ::fcntl(line.fd, F_SETFL, ::fcntl(line.fd, F_GETFL) | O_NONBLOCK);
    }
    return line;
}

// A crowd of `size` connections from `addresses` loopback addresses (from
// 127.0.1.1 on), each one the hub closes opened again at once, until it is
// stopped.
struct Crowd {
    FloodCase flood;
    int port;
    std::vector<std::string> from;
    std::vector<Sending> sending;
    std::vector<Line> lines;
    std::vector<std::chrono::steady_clock::time_point> due;  // each one's next turn
    std::atomic<int> opened{0};
    std::atomic<int> closed_by_hub{0};
    std::atomic<int> churned{0};  // connections the churners made
    std::atomic<int> posts_told_crowded{0};
    std::atomic<int> sockets_told_crowded{0};
    std::atomic<int> told_too_many_sign_ins{0};
    std::atomic<int> sockets_told_reserved{0};
    std::atomic<int> fresh_made{0};  // addresses of a fresh crowd used
    std::atomic<int> left{0};        // a fresh crowd's connections it reset or closed
    std::atomic<bool> came{false};   // every one was opened once
    std::atomic<bool> stop{false};
    std::thread running;
    std::vector<std::thread> churning;

    // The crowd's connections sign in with `keys` in turn.
    Crowd(const FloodCase& c, int p, int size, const std::vector<std::string>& keys = {})
        : flood(c), port(p) {
        for (int i = 0; i < size; ++i) {
            from.push_back(c.at != nullptr ? std::string(c.at)
                                           : crowd_address(c.first_address + i % c.addresses));
            const auto& key = keys.empty() ? std::string() : keys[i % keys.size()];
            sending.push_back(sending_of(c.kind, static_cast<std::size_t>(i), key));
        }
        lines.resize(from.size());
        due.resize(from.size());
        running = std::thread([this] { run(); });
        for (int t = 0; t < c.churners; ++t) {
            churning.emplace_back([this, t] { churn(t); });
        }
    }
    ~Crowd() {
        stop = true;
        running.join();
        for (auto& t : churning) {
            t.join();
        }
    }

    // Connects, sends a signed-out head (over TLS once the handshake is
    // done) and closes, again and again, once the crowd came.
    void churn(int t) {
        const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (int k = t; !stop; k += flood.churners) {
            if (!came) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            Line line;
            if (line.open(port, churn_address(k % churn_addresses), flood.tls).empty()) {
                (void)line.send(head);
                ++churned;
            }
        }
    }

    void open(std::size_t i) {
        if (flood.fresh != 0) {
            from[i] =
                fresh_address(fresh_made++ * flood.fresh_parts + flood.first_address, flood.fresh);
        }
        lines[i] = crowd_connection(flood, port, from[i], sending[i].first);
        due[i] = std::chrono::steady_clock::now() + flood.every;
        if (flood.fresh != 0) {
            // Reset once answered (the wait of a sign-in under a crowd), or
            // before, 0-50 ms after it was sent.
            const bool leaves = flood.resets || flood.closes;
            const auto lag = static_cast<int>((i * 7919u + static_cast<std::size_t>(fresh_made)) %
                                              (leaves ? 51 : 400));
            due[i] = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(leaves ? lag : 300 + lag);
        }
        if (lines[i].fd >= 0) {
            ++opened;
        } else {
            ++closed_by_hub;
        }
    }

    // Whatever came on the connection is read; true when the hub closed it.
    // Counted too: answers (or a socket's close) saying that the crowd's
    // credential holds as many connections as one may.
    bool ended(Line& line) {
        char chunk[4096];
        const auto seen = [this, &chunk](std::size_t n) {
            const std::string_view got(chunk, n);
            if (got.find("Too many connections with this credential.") != std::string_view::npos) {
                ++(got.starts_with("HTTP/1.1 503") ? posts_told_crowded : sockets_told_crowded);
            }
            for (const std::string_view kind :
                 {"Too many connections with read-only keys.",
                  "Too many connections with agents' keys.",
                  "Too many connections with build computers' tokens."}) {
                if (got.find(kind) != std::string_view::npos) {
                    ++sockets_told_reserved;
                }
            }
            if (got.starts_with("HTTP/1.1 503") &&
                got.find("Too many sign-ins at once; try again in a moment.") !=
                    std::string_view::npos) {
                ++told_too_many_sign_ins;
            }
        };
        for (;;) {
            if (line.ssl != nullptr) {
                const int n = SSL_read(line.ssl, chunk, sizeof chunk);
                if (n > 0) {
                    seen(static_cast<std::size_t>(n));
                    continue;
                }
                const int e = SSL_get_error(line.ssl, n);
                return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            }
            const auto n = ::recv(line.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                seen(static_cast<std::size_t>(n));
                continue;  // an answer, the hub's side of a handshake, or its tickets
            }
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

    void run() {
        // The first of them come from a few threads at once: a TLS
        // handshake waits for the hub's answer.
        constexpr std::size_t openers = 8;
        std::vector<std::thread> opening;
        for (std::size_t t = 0; t < openers; ++t) {
            opening.emplace_back([this, t] {
                for (std::size_t i = t; i < lines.size() && !stop; i += openers) {
                    open(i);
                }
            });
        }
        for (auto& t : opening) {
            t.join();
        }
        came = true;
        std::vector<pollfd> polled(lines.size());
        while (!stop) {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                polled[i] = {lines[i].fd, POLLIN, 0};
            }
            // Each turn due is taken within this much of its time.
            constexpr int turn_slack_ms = 20;
            (void)::poll(polled.data(), polled.size(), turn_slack_ms);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < lines.size() && !stop; ++i) {
                auto& line = lines[i];
                if (flood.fresh != 0 && line.fd >= 0 && now >= due[i]) {
                    if (!flood.closes) {
                        const linger reset{1, 0};
                        ::setsockopt(line.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    } else {
                        // Nothing left unread, which would make the close a
                        // reset: the hub's side of the handshake, its TLS
                        // tickets, an answer given at once.
                        char unread[4096];
                        while (::recv(line.fd, unread, sizeof unread, MSG_DONTWAIT) > 0) {
                        }
                        if (flood.notifies && line.ssl != nullptr) {
                            (void)SSL_shutdown(line.ssl);
                        }
                    }
                    line.close();
                    ++left;
                }
                if (line.fd >= 0 && polled[i].revents != 0 && ended(line)) {
                    line.close();
                    ++closed_by_hub;
                } else if (line.fd >= 0 && !sending[i].again.empty() && now >= due[i]) {
                    if (line.send(sending[i].again)) {
                        due[i] = now + flood.every;
                        continue;
                    }
                    line.close();
                    ++closed_by_hub;
                }
                if (line.fd < 0) {
                    open(i);
                }
            }
        }
    }
};

// A request to the hub as a client at `from` writes it: to [::1], the
// name of the listener it reaches, from an IPv6 address.
std::string as_written_from(std::string request, const std::string& from) {
    const std::string v4 = "\r\nHost: 127.0.0.1\r\n";
    if (const auto at = request.find(v4);
        at != std::string::npos && from.find(':') != std::string::npos) {
        request.replace(at, v4.size(), "\r\nHost: [::1]\r\n");
    }
    return request;
}

// One signed-in request of the operator's on a connection of its own from
// `from`, over TLS when `tls`: the whole answer, or what went wrong.
std::string operator_request(int port, const std::string& from, bool tls,
                             const std::string& token) {
    const std::string body = R"({"query":"{ __typename }"})";
    const std::string request =
        "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nAuthorization: Bearer " +
        token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Line line;
    if (auto failed = line.open(port, from, tls); !failed.empty()) {
        return failed;
    }
    const std::string answer = line.send_then_read_all(as_written_from(request, from));
    return answer.empty() ? "no answer" : answer;
}

bool answers_typename(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 200 OK\r\n") &&
           answer.ends_with(R"({"data":{"__typename":"Query"}})");
}

// The browser's page file, in the web root the flood tests' hubs serve.
constexpr std::string_view page_file = "/_app/page.js";
struct PageSite {
    std::string root = ::testing::TempDir() + "pelko-flood-web-XXXXXX";
    PageSite() {
        if (::mkdtemp(root.data()) == nullptr) {
            root.clear();
            return;
        }
        ::mkdir((root + "/_app").c_str(), 0755);
        std::ofstream(root + "/index.html") << "<!doctype html><title>pelko</title>\n";
        std::ofstream(root + std::string(page_file)) << "export const page = 1;\n";
    }
    ~PageSite() {
        if (!root.empty()) {
            std::filesystem::remove_all(root);
        }
    }
};

// Waits until the hub serves the site's page file, as a deployed site's:
// the hub serves a file only once it has stood unchanged for its settle
// time, so a site written just before the hub started is not served at
// once, and a crowd meanwhile would meet page loads waiting for it.
bool page_file_served(int port, bool tls) {
    const std::string get =
        "GET " + std::string(page_file) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        Line line;
        std::string read, status, body;
        if (line.open(port, "127.0.0.1", tls).empty() && line.send(get) &&
            line.read_response(read, status, body) && status == "HTTP/1.1 200 OK") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One page load of a browser from 127.0.0.1: six new connections at once,
// each a signed-out GET of a page file and then, on the same connection,
// the page's first request, signed in. How many were served whole; what
// went wrong with the others. With `tried_again`, a connection the hub
// closed before a byte of an answer came is made again, once, on a
// connection of its own (counted there), as a person reloads what did not
// come.
int page_load(int port, bool tls, const std::string& token, std::vector<std::string>& wrong,
              int* tried_again = nullptr) {
    constexpr int at_once = 6;
    std::vector<Line> lines(at_once);
    std::vector<std::string> failed(at_once);
    for (int i = 0; i < at_once; ++i) {
        failed[i] = lines[i].open(port, "127.0.0.1", tls);
    }
    const std::string get =
        "GET " + std::string(page_file) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < at_once; ++i) {
        if (failed[i].empty() && !lines[i].send(get)) {
            failed[i] = "page file not sent";
        }
    }
    std::vector<std::string> buffered(at_once);
    // Closed by the hub before a byte of an answer came.
    std::vector<bool> unread(at_once, false);
    for (int i = 0; i < at_once; ++i) {
        std::string status;
        std::string body;
        if (failed[i].empty() &&
            (!lines[i].read_response(buffered[i], status, body) || status != "HTTP/1.1 200 OK")) {
            failed[i] = "page file: " + (status.empty() ? std::string("no answer") : status);
            unread[i] = status.empty() && buffered[i].empty();
        }
    }
    for (int i = 0; i < at_once; ++i) {
        if (failed[i].empty() && !lines[i].send(signed_in_post(token, true))) {
            failed[i] = "request not sent";
        }
    }
    // One connection's page file and request again, on a connection of
    // its own: empty when served whole.
    const auto again_alone = [&]() -> std::string {
        Line line;
        if (auto failed = line.open(port, "127.0.0.1", tls); !failed.empty()) {
            return "tried again: " + failed;
        }
        std::string read, status, body;
        if (!line.send(get) || !line.read_response(read, status, body) ||
            status != "HTTP/1.1 200 OK") {
            return "page file tried again: " + (status.empty() ? std::string("no answer") : status);
        }
        if (!line.send(signed_in_post(token, true)) || !line.read_response(read, status, body) ||
            status != "HTTP/1.1 200 OK" || body != R"({"data":{"__typename":"Query"}})") {
            return "signed-in request tried again: " + status + " " + body;
        }
        return {};
    };
    int served = 0;
    for (int i = 0; i < at_once; ++i) {
        std::string status;
        std::string body;
        if (failed[i].empty()) {
            if (lines[i].read_response(buffered[i], status, body) && status == "HTTP/1.1 200 OK" &&
                body == R"({"data":{"__typename":"Query"}})") {
                ++served;
                continue;
            }
            failed[i] = "signed-in request: " + status + " " + body;
            unread[i] = status.empty() && buffered[i].empty();
        }
        if (unread[i] && tried_again != nullptr) {
            ++*tried_again;
            failed[i] = again_alone();
            if (failed[i].empty()) {
                ++served;
                continue;
            }
        }
        wrong.push_back(failed[i]);
    }
    return served;
}

// What the operator of `token` makes with `query`, as the command line
// makes it: the text of the answer's `field`.
std::string made_by_operator(int port, bool tls, const std::string& token, const std::string& query,
                             std::string_view field) {
    Line line;
    if (!line.open(port, "127.0.0.1", tls).empty()) {
        return {};
    }
    const std::string request =
        "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nAuthorization: Bearer " +
        token + "\r\nContent-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query;
    const std::string answer = line.send_then_read_all(request);
    const std::string named = "\"" + std::string(field) + "\":\"";
    const auto at = answer.find(named);
    if (at == std::string::npos) {
        ADD_FAILURE() << answer;
        return {};
    }
    const auto begin = at + named.size();
    return answer.substr(begin, answer.find('"', begin) - begin);
}

// An API key of the operator of `token`: read-only, made for a user,
// unless told otherwise.
std::string read_key(int port, bool tls, const std::string& token,
                     const std::string& name = "flood", const char* made_for = "USER",
                     const char* scope = "READ") {
    const std::time_t in_two_days = std::time(nullptr) + 2 * 24 * 3600;
    std::tm day{};
    ::gmtime_r(&in_two_days, &day);
    char expires[32];
    std::strftime(expires, sizeof expires, "%Y-%m-%dT%H:%M:%SZ", &day);
    const std::string query = R"({"query":"mutation { createApiKey(input: {name: \")" + name +
                              R"(\", scope: )" + scope + R"(, madeFor: )" + made_for +
                              R"(, expiresAt: \")" + std::string(expires) +
                              R"(\"}) { secret } }"})";
    return made_by_operator(port, tls, token, query, "secret");
}

// A build computer's token, enrolled by the operator of `token`.
std::string builder_token(int port, bool tls, const std::string& token) {
    const std::string query = R"({"query":"mutation { enrolBuilder(name: \"flood\", )"
                              R"(platform: {os: LINUX, arch: X86_64}) { token } }"})";
    return made_by_operator(port, tls, token, query, "token");
}

// Credentials with fewer rights than the operator's, enough to hold a
// whole table of `table` slots in sockets, 64 each: read-only keys, an
// agent's key with write rights and a build computer's token.
std::vector<std::string> fewer_rights(int port, bool tls, const std::string& token, int table) {
    std::vector<std::string> keys{read_key(port, tls, token, "agent", "AGENT", "WRITE"),
                                  builder_token(port, tls, token)};
    for (int i = 0; static_cast<int>(keys.size()) * 64 <= table; ++i) {
        keys.push_back(read_key(port, tls, token, "reader-" + std::to_string(i)));
    }
    return keys;
}

// The operator's password, which the flood tests' hubs verify.
constexpr std::string_view operator_password = "a password long enough";

void give_operator_a_password(MigratedDatabase& db) {
    std::array<std::uint8_t, fleet::access::password::salt_bytes> salt{};
    salt.fill(3);
    const auto phc = fleet::access::password::hash(operator_password, salt);
    ASSERT_TRUE(phc);
    db.run_sql(Login::Owner, "update access.operators set password_hash = '" + *phc +
                                 "' where username = 'alice'");
}

std::string login_request(bool close) {
    const std::string query =
        R"({"query":"mutation { login(input: {username: \"alice\", password: \")" +
        std::string(operator_password) + R"(\"}) { token } }"})";
    return std::string("POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
           (close ? "Connection: close\r\n" : "") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(query.size()) +
           "\r\n\r\n" + query;
}

// A first sign-in from `from`, an address nobody signed in from: as the
// command line makes it (a sign-in on a connection of its own), or as a
// browser does (six connections, each a page file, then on the first the
// sign-in and a request signed in with what it gave). Empty when served
// whole, else what went wrong.
std::string first_sign_in(int port, const std::string& from, bool tls, bool browser) {
    const auto token_in = [](const std::string& body) {
        const auto at = body.find(R"("token":")");
        return at == std::string::npos ? std::string()
                                       : body.substr(at + 9, body.find('"', at + 9) - at - 9);
    };
    if (!browser) {
        Line line;
        if (auto failed = line.open(port, from, tls); !failed.empty()) {
            return failed;
        }
        const auto answer = line.send_then_read_all(login_request(true));
        if (answer.empty()) {
            return "sign-in: no answer";
        }
        return token_in(answer).empty() ? "sign-in: " + answer.substr(0, 900) : "";
    }
    std::vector<Line> lines(6);
    std::vector<std::string> buffered(lines.size());
    const std::string get =
        "GET " + std::string(page_file) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto& line : lines) {
        if (auto failed = line.open(port, from, tls); !failed.empty() || !line.send(get)) {
            return "page file: " + failed;
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string status, body;
        if (!lines[i].read_response(buffered[i], status, body) || status != "HTTP/1.1 200 OK") {
            return "page file: " + (status.empty() ? std::string("no answer") : status);
        }
    }
    std::string status, body;
    Line* signing = &lines[0];
    std::string* read = &buffered[0];
    bool answered =
        signing->send(login_request(false)) && signing->read_response(*read, status, body);
    // A browser sends a request again, once, on a connection of its own when
    // the kept-alive one it chose was closed before a byte of the answer
    // came: the hub may let an idle connection go, and the person sees the
    // second answer. One closed after an answer began is not sent again.
    Line again;
    std::string again_read;
    if (!answered && status.empty() && read->empty()) {
        if (auto failed = again.open(port, from, tls); !failed.empty()) {
            return "sign-in sent again: " + failed;
        }
        signing = &again;
        read = &again_read;
        answered =
            signing->send(login_request(false)) && signing->read_response(*read, status, body);
    }
    if (!answered || token_in(body).empty()) {
        return "sign-in: " + (status.empty() ? std::string("no answer") : status + " " + body);
    }
    if (!signing->send(signed_in_post(token_in(body), true)) ||
        !signing->read_response(*read, status, body) ||
        body != R"({"data":{"__typename":"Query"}})") {
        return "signed-in request: " +
               (status.empty() ? std::string("no answer") : status + " " + body.substr(0, 300));
    }
    return {};
}

// A sign-in of the operator's with the password from `from`, on a
// connection of its own, as the desktop makes it (with its device mark) or
// a browser of the hub's own origin (with its mark cookie): the mark the
// hub gave, or empty with what went wrong in `wrong`.
std::string marked_sign_in(int port, const std::string& from, bool tls, bool browser,
                           const std::string& mark, std::string& wrong) {
    const std::string credentials =
        R"(username: \"alice\", password: \")" + std::string(operator_password) + R"(\")";
    const std::string query =
        browser ? R"({"query":"mutation { signInBrowser(input: {)" + credentials +
                      R"(}) { expiresAt } }"})"
                : R"({"query":"mutation($m: String) { login(input: {)" + credentials +
                      R"(, deviceMark: $m}) { token deviceMark } }","variables":{"m":")" + mark +
                      R"("}})";
    std::string request =
        "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\n";
    if (browser) {
        // The public origin of a hub that sets none.
        request += "Origin: https://hub.pelko.app\r\n";
        if (!mark.empty()) {
            request += "Cookie: __Host-pelko-mark=" + mark + "\r\n";
        }
    }
    request += "Content-Length: " + std::to_string(query.size()) + "\r\n\r\n" + query;
    Line line;
    if (auto failed = line.open(port, from, tls); !failed.empty()) {
        wrong = failed;
        return {};
    }
    const auto answer = line.send_then_read_all(as_written_from(request, from));
    const std::string_view given = browser ? "set-cookie: __host-pelko-mark=" : R"("deviceMark":")";
    std::string lower = answer;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const auto at = (browser ? lower : answer).find(given);
    if (at == std::string::npos) {
        wrong = answer.empty() ? "no answer" : answer.substr(0, 300);
        return {};
    }
    const auto begin = at + given.size();
    return answer.substr(begin, answer.find_first_of(browser ? ";" : "\"", begin) - begin);
}

// What the operator got through a crowd.
struct Operated {
    std::vector<std::string> page_wrong;  // what went wrong with the page loads' connections
    int answered = 0;                     // requests answered
    int sockets = 0;                      // sockets signed in and still open at the end
    int page_connections = 0;             // the page loads' connections
    int pages_served = 0;                 // ... served whole
    std::vector<std::string> wrong;
    std::string upload;      // the slow upload's answer, or what went wrong
    int uploads = 0;         // times it was made
    int first_sign_ins = 0;  // served whole, of first_sign_ins_made
    std::vector<std::string> sign_ins_wrong;
    // Requests, page loads' connections and first sign-ins made again
    // once the hub closed their connection before a byte of an answer came.
    int requests_again = 0;
    int pages_again = 0;
    int sign_ins_again = 0;
};

// First sign-ins each flood row makes, half as a browser does.
constexpr int first_sign_ins_made = 10;

class CrowdOfStrangers : public ::testing::TestWithParam<FloodCase> {};

// More connections than the hub's slots, none of them signed in, each one
// the hub closes opened again at once: they send nothing, part of a head,
// part of a TLS handshake, a whole one, a signed-out request now and then
// on a kept-alive connection, or a signed-out body byte by byte. The
// operator, signed in from an address of their own, has every request
// answered and every socket kept, each displacing a stranger's connection;
// so does their slow upload from an address the crowd shares. So too when
// the hub starts with the common soft limit of 1,024 open files, and under
// a hard limit of 1,024, which makes its table smaller without an accept
// ever failing.
TEST_P(CrowdOfStrangers, KeepNoOperatorOut) {
    const auto& c = GetParam();
    constexpr int crowd_size = 1104;
    constexpr int operator_rounds = 40;
    // A socket opened and kept every this many requests, as a browser does.
    constexpr int requests_per_socket = 4;
    constexpr int operator_sockets = operator_rounds / requests_per_socket;
    // A browser's page load every this many requests.
    constexpr int requests_per_page = 4;
    const std::string operator_address = "127.0.3.1";
    if (!enough_descriptors()) {
        GTEST_SKIP() << "too few open files allowed";
    }
    // OpenSSL writes to sockets the hub may have closed already.
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    give_operator_a_password(db);
    const PageSite site;
    ASSERT_FALSE(site.root.empty());
    const Words env = site_env(url, site.root, c.tls);
    const char* limit = c.files == Files::Soft1024   ? "ulimit -Sn 1024 && "
                        : c.files == Files::Hard1024 ? "ulimit -n 1024 && "
                                                     : "";
    Running hub("/bin/sh", {"-c", std::string(limit) + "exec \"$0\"", test_support::hub_binary},
                env);
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));
    ASSERT_TRUE(page_file_served(port, c.tls));
    // The connections the hub holds at most: its table, smaller under a
    // hard limit on open files, as its warning says.
    int table = 1024;
    for (const auto& line : hub.out_lines()) {
        if (tells_a_smaller_table(line)) {
            const auto told = boost::json::parse(line);
            if (const auto* connections =
                    told.at("fields").as_object().if_contains("connections")) {
                table = connections->to_number<int>();
            }
        }
    }

    // The read-only key a crowd of its holder's signs in with.
    std::vector<std::string> keys;
    if (c.kind == Flood::ReadKey) {
        keys.push_back(read_key(port, c.tls, token));
    } else if (c.kind == Flood::FewerRights) {
        keys = fewer_rights(port, c.tls, token, table);
    }

    Operated seen;
    int crowd_opened = 0;
    int crowd_closed = 0;
    int churned = 0;
    int posts_told_crowded = 0;
    int told_too_many_sign_ins = 0;
    int sockets_told_crowded = 0;
    int sockets_told_reserved = 0;
    double churn_seconds = 0;
    int displaced_while_operating = 0;
    std::atomic<bool> done{false};
    std::thread operating([&] {
        Crowd crowd(c, port, crowd_size, keys);
        // The operator comes once the whole crowd did, long before any of
        // it reaches the hub's time limits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!crowd.came && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A signed-in upload whose body takes its time, from an address
        // the crowd shares: the rest of the body comes once as many of the
        // crowd were displaced as the hub has slots (were the upload still
        // offered, it would have been among them), well within the body's
        // limit. Until the hub has judged its token it is offered as any
        // stranger's, and a loaded machine may judge it only after the
        // crowd's churn has come round to it: it comes again, up to three
        // times in all. One never judged before its body is whole gives way
        // each time.
        const std::string query = R"({"query":"{ __typename }"})";
        const std::string padding(4096, ' ');
        Line upload;
        int closed_at_upload = 0;
        auto upload_deadline = deadline;
        const auto begin_upload = [&] {
            upload = Line{};
            seen.upload = upload.open(port, crowd.from.front(), c.tls);
            if (seen.upload.empty() &&
                !upload.send("POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: application/json\r\nAuthorization: Bearer " +
                             token + "\r\nContent-Length: " +
                             std::to_string(query.size() + padding.size()) + "\r\n\r\n" + query)) {
                seen.upload = "not sent";
            }
            closed_at_upload = crowd.closed_by_hub;
            upload_deadline =
                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        };
        const auto finish_upload = [&] {
            while (seen.upload.empty() && crowd.closed_by_hub < closed_at_upload + table &&
                   std::chrono::steady_clock::now() < upload_deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (seen.upload.empty()) {
                const std::string rest = upload.send_then_read_all(padding);
                seen.upload = rest.empty() ? "no answer" : rest;
            }
        };
        begin_upload();

        // Under a hard limit of 1,024 files the table (274) turns over every
        // 30-50 ms under such a crowd, and the newest connection is the last
        // to go; a loaded machine may not come round to a new connection of
        // a person's within that, and the hub, which cannot tell it from
        // the crowd's until it has read it, lets it go unread. The person
        // then tries again (as a browser makes a request again on a
        // connection of its own): each is served by the second try.
        const bool again = c.files == Files::Hard1024;
        std::vector<RawSocket> sockets(operator_sockets);
        const auto operating_since = std::chrono::steady_clock::now();
        const int churned_before = crowd.churned;
        const int closed_before = crowd.closed_by_hub;
        for (int round = 0; round < operator_rounds && std::chrono::steady_clock::now() < deadline;
             ++round) {
            if (round % requests_per_page == 0) {
                seen.page_connections += 6;
                seen.pages_served += page_load(port, c.tls, token, seen.page_wrong,
                                               again ? &seen.pages_again : nullptr);
            }
            auto answer = operator_request(port, operator_address, c.tls, token);
            if (answer == "no answer" && again) {
                ++seen.requests_again;
                answer = operator_request(port, operator_address, c.tls, token);
            }
            if (answers_typename(answer)) {
                ++seen.answered;
            } else {
                seen.wrong.push_back(answer);
            }
            if (round % requests_per_socket != 0) {
                continue;
            }
            auto& socket = sockets[static_cast<std::size_t>(round / requests_per_socket)];
            const auto status = socket.open(port, operator_address, c.tls);
            const std::string init =
                R"({"type":"connection_init","payload":{"authorization":"Bearer )" + token +
                R"("}})";
            std::string acknowledged;
            if (status.starts_with("HTTP/1.1 101") && socket.send_text(init)) {
                acknowledged = socket.next();
            }
            if (acknowledged.find(R"("type":"connection_ack")") == std::string::npos) {
                seen.wrong.push_back("socket: " + status + " " + acknowledged);
                socket.close();
            }
        }

        // First sign-ins, each from an address nobody signed in from, apart
        // from the crowd's and the churn's.
        for (int k = 0; k < first_sign_ins_made; ++k) {
            const auto from = "127.2.0." + std::to_string(k + 1);
            auto failed = first_sign_in(port, from, c.tls, k % 2 == 1);
            if (failed.ends_with("no answer") && again) {
                ++seen.sign_ins_again;
                failed = first_sign_in(port, from, c.tls, k % 2 == 1);
            }
            if (failed.empty()) {
                ++seen.first_sign_ins;
            } else {
                seen.sign_ins_wrong.push_back((k % 2 == 1 ? "browser: " : "command line: ") +
                                              failed);
            }
        }
        churn_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - operating_since)
                .count();
        churned = crowd.churned - churned_before;
        displaced_while_operating = crowd.closed_by_hub - closed_before;
        finish_upload();
        for (seen.uploads = 1; seen.uploads < 3 && !answers_typename(seen.upload) &&
                               std::chrono::steady_clock::now() < deadline;
             ++seen.uploads) {
            begin_upload();
            finish_upload();
        }
        for (auto& socket : sockets) {
            if (socket.line.fd >= 0 && socket.send_text(R"({"type":"ping"})") &&
                socket.next().find(R"("type":"pong")") != std::string::npos) {
                ++seen.sockets;
            }
            socket.close();
        }

        // What the hub closed of the crowd, as the crowd comes to see it.
        while (crowd.closed_by_hub < crowd_size - table &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        crowd_opened = crowd.opened;
        crowd_closed = crowd.closed_by_hub;
        posts_told_crowded = crowd.posts_told_crowded;
        told_too_many_sign_ins = crowd.told_too_many_sign_ins;
        sockets_told_crowded = crowd.sockets_told_crowded;
        sockets_told_reserved = crowd.sockets_told_reserved;
        done = true;
    });
    // Reading the log while the crowd comes keeps the hub's output flowing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!done && std::chrono::steady_clock::now() < until) {
        hub.wait_for_line([](const std::string&) { return false; }, std::chrono::milliseconds(100));
    }
    operating.join();
    hub.signal(SIGTERM);
    const auto end = hub.wait(stop_limit);
    const auto accept_failures =
        std::count_if(hub.out_lines().begin(), hub.out_lines().end(),
                      [](const std::string& line) { return message_of(line) == "accept failed"; });
    std::printf(
        "%s: the operator got %d of %d requests, %d of %d sockets and %d of %d page loads' "
        "connections; the upload %s (made %d times)\n",
        c.name, seen.answered, operator_rounds, seen.sockets, operator_sockets, seen.pages_served,
        seen.page_connections, answers_typename(seen.upload) ? "was answered" : "was not",
        seen.uploads);
    std::printf("%s: %d of %d first sign-ins served%s%s\n", c.name, seen.first_sign_ins,
                first_sign_ins_made, seen.sign_ins_wrong.empty() ? "" : "; first wrong: ",
                seen.sign_ins_wrong.empty() ? "" : seen.sign_ins_wrong.front().c_str());
    std::printf("%s: tried again: %d requests, %d page loads' connections, %d first sign-ins\n",
                c.name, seen.requests_again, seen.pages_again, seen.sign_ins_again);
    // How fast the table turned over meanwhile: the crowd's connections the
    // hub closed to make room (and the churn's), over the operator's time.
    if (churn_seconds > 0) {
        const double displaced = displaced_while_operating / churn_seconds;
        std::printf(
            "%s: %.0f connections/s churned, %.0f/s of the crowd displaced; a new "
            "connection stood at least %.0f ms\n",
            c.name, churned / churn_seconds, displaced,
            displaced + churned / churn_seconds > 0
                ? 1000.0 * table / (displaced + churned / churn_seconds)
                : 0.0);
    }
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_GE(crowd_opened, crowd_size) << "the crowd came whole";
    EXPECT_GE(crowd_closed, crowd_size - table) << "the crowd filled the hub";
    EXPECT_EQ(seen.answered, operator_rounds);
    EXPECT_TRUE(seen.wrong.empty()) << seen.wrong.size() << ": " << seen.wrong.front();
    EXPECT_EQ(seen.sockets, operator_sockets);
    EXPECT_TRUE(answers_typename(seen.upload)) << seen.upload;
    // A first sign-in's whole request outlasts a crowd that gave less, and
    // takes its turn before a crowd of sign-ins spread over networks of
    // its own. Under a hard limit of 1,024 files the table turns over in
    // about 20 ms under such a crowd, and the connection of a sign-in may
    // go before its answer.
    if (c.kind != Flood::WrongLogin || c.files != Files::Hard1024) {
        EXPECT_EQ(seen.first_sign_ins, first_sign_ins_made)
            << seen.sign_ins_wrong.size() << ": " << seen.sign_ins_wrong.front();
    }
    EXPECT_GE(seen.pages_served * 100, seen.page_connections * 95)
        << seen.page_wrong.size() << ": " << seen.page_wrong.front();
    EXPECT_EQ(accept_failures, 0) << [&] {
        for (const auto& line : hub.out_lines()) {
            if (message_of(line) == "accept failed") {
                return line;
            }
        }
        return std::string();
    }();
    // The key's holder reached its bound, and the log names the key once.
    std::vector<std::string> crowded;
    for (const auto& line : hub.out_lines()) {
        if (message_of(line) == "a credential holds as many connections as one may") {
            crowded.push_back(field_of(line, "credential"));
        }
    }
    // (Credentials that share what fewer rights may hold may or may not
    // each reach their own bound.)
    if (c.kind != Flood::FewerRights) {
        EXPECT_EQ(crowded, c.kind == Flood::ReadKey ? std::vector<std::string>{"flood"}
                                                    : std::vector<std::string>{});
        // ... and its posts and sockets past the bound were told so.
        EXPECT_EQ(posts_told_crowded > 0, c.kind == Flood::ReadKey) << posts_told_crowded;
        EXPECT_EQ(sockets_told_crowded > 0, c.kind == Flood::ReadKey) << sockets_told_crowded;
    }
    // The read-only keys held their kind's share, their next sockets were
    // told so, and the log said so once for each kind that held its share
    // (the agent's key and the build computer's token, one credential
    // each, do only in a smaller table).
    std::vector<std::string> reserved_kinds;
    for (const auto& line : hub.out_lines()) {
        if (message_of(line) ==
            "credentials of one kind with fewer rights than the operator's hold as many "
            "connections as their kind may") {
            reserved_kinds.push_back(field_of(line, "kind"));
        }
    }
    std::sort(reserved_kinds.begin(), reserved_kinds.end());
    EXPECT_EQ(std::adjacent_find(reserved_kinds.begin(), reserved_kinds.end()),
              reserved_kinds.end())
        << "told once a kind";
    EXPECT_EQ(std::count(reserved_kinds.begin(), reserved_kinds.end(), "read-only keys"),
              c.kind == Flood::FewerRights ? 1 : 0);
    EXPECT_EQ(reserved_kinds.empty(), c.kind != Flood::FewerRights);
    EXPECT_EQ(sockets_told_reserved > 0, c.kind == Flood::FewerRights) << sockets_told_reserved;
    // A crowd of sign-ins is told at once past those the hub verifies.
    EXPECT_EQ(told_too_many_sign_ins > 0, c.kind == Flood::WrongLogin) << told_too_many_sign_ins;
}

using namespace std::chrono_literals;

INSTANTIATE_TEST_SUITE_P(
    Floods, CrowdOfStrangers,
    ::testing::Values(
        FloodCase{"SilentTcp", Flood::Silent, 19, false},
        FloodCase{"PartialHead", Flood::PartialHead, 19, false},
        FloodCase{"HandshakeBegun", Flood::HandshakeBegun, 184, true},
        FloodCase{"HandshakeDone", Flood::HandshakeDone, 19, true},
        // Half a ClientHello each, spread as thinly as the silent crowd.
        FloodCase{"HalfHelloSpread", Flood::HalfHello, 1100, true},
        FloodCase{"SilentTcpSpread", Flood::Silent, 1100, false},
        FloodCase{"KeepAliveEvery5s", Flood::KeepAlive, 19, false, Files::Plenty, 5s},
        FloodCase{"KeepAliveEvery1s", Flood::KeepAlive, 19, false, Files::Plenty, 1s},
        FloodCase{"SlowBody", Flood::SlowBody, 19, false, Files::Plenty, 3s},
        FloodCase{"KeepAliveEvery5sTls", Flood::KeepAlive, 19, true, Files::Plenty, 5s},
        FloodCase{"KeepAliveEvery1sTls", Flood::KeepAlive, 19, true, Files::Plenty, 1s},
        FloodCase{"SlowBodyTls", Flood::SlowBody, 19, true, Files::Plenty, 3s},
        FloodCase{"SilentTcpWithFewFiles", Flood::Silent, 19, false, Files::Soft1024},
        FloodCase{"HandshakeDoneWithFewFiles", Flood::HandshakeDone, 19, true, Files::Soft1024},
        FloodCase{"SilentTcpUnderAHardLimitOf1024Files", Flood::Silent, 19, false, Files::Hard1024},
        // Spread as thinly as a browser's burst: one connection an address.
        FloodCase{"SpreadKeepAliveEvery5s", Flood::KeepAlive, 1100, false, Files::Plenty, 5s},
        FloodCase{"SpreadInPairsKeepAliveEvery5s", Flood::KeepAlive, 550, false, Files::Plenty, 5s},
        FloodCase{"SpreadSlowBody", Flood::SlowBody, 1100, false, Files::Plenty, 3s},
        FloodCase{"SpreadKeepAliveEvery5sTls", Flood::KeepAlive, 1100, true, Files::Plenty, 5s},
        FloodCase{"SpreadInPairsKeepAliveEvery5sTls", Flood::KeepAlive, 550, true, Files::Plenty,
                  5s},
        FloodCase{"SpreadSlowBodyTls", Flood::SlowBody, 1100, true, Files::Plenty, 3s},
        // The table kept full, and connections churned through it as fast
        // as the test's threads can make them.
        FloodCase{"SpreadKeepAliveWithAChurn", Flood::KeepAlive, 1100, false, Files::Plenty, 5s, 4},
        FloodCase{"SpreadKeepAliveWithAChurnTls", Flood::KeepAlive, 1100, true, Files::Plenty, 5s,
                  4},
        // One read-only key's holder from 19 addresses: quiet sockets, and
        // kept-alive posts every 5 s.
        FloodCase{"ReadKeySocketsAndPosts", Flood::ReadKey, 19, false, Files::Plenty, 5s},
        FloodCase{"ReadKeySocketsAndPostsTls", Flood::ReadKey, 19, true, Files::Plenty, 5s},
        // Read-only keys, an agent's key and a build computer's token, with
        // more quiet sockets among them than half the table.
        FloodCase{"FewerRightsSockets", Flood::FewerRights, 19, false},
        FloodCase{"FewerRightsSocketsUnderAHardLimitOf1024Files", Flood::FewerRights, 19, false,
                  Files::Hard1024},
        // Crowds whose work goes on after they gave way: sign-ins with a
        // wrong password waiting for the verification, and upgraded
        // sockets whose close nobody answers.
        FloodCase{"WrongLogins", Flood::WrongLogin, 1100, false, Files::Plenty, 500ms},
        FloodCase{"WrongLoginsTls", Flood::WrongLogin, 1100, true, Files::Plenty, 500ms},
        FloodCase{"WrongLoginsUnderAHardLimitOf1024Files", Flood::WrongLogin, 1100, false,
                  Files::Hard1024, 500ms},
        FloodCase{"UnreadSocketsUnderAHardLimitOf1024Files", Flood::UnreadSocket, 1100, false,
                  Files::Hard1024}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// A crowd that closes each sign-in's connection soon after sending it.
struct ClosingCase {
    const char* name;
    bool tls;
    int connections;  // the crowd's at once
    bool notifies;    // a TLS close_notify before each FIN
    int networks;     // the /24s it goes through in turn
    int threads;      // that make it, each its share of the connections
};

void PrintTo(const ClosingCase& c, std::ostream* out) {
    *out << c.name;
}

class ClosingCrowd : public ::testing::TestWithParam<ClosingCase> {};

// Beside a crowd of wrong-password sign-ins, each on a new connection from
// an address never used, consecutive ones in different /24s of thousands,
// each connection closed 0-50 ms after its sign-in was sent, nothing read
// (a FIN, not a reset; over TLS with or without a close_notify first), and
// made again at once: once the crowd has come round its networks a few
// times (or for 10 s), first sign-ins from addresses nobody used, as the
// command line and as a browser make them, each staying for its answer,
// are every one signed in, and the operator's requests answered, plain and
// TLS, at about a thousand a second and at as many as the test's threads
// make. Such a connection looks like one whose client only closed its
// side, whose sign-in the hub still answers.
TEST_P(ClosingCrowd, LetsFirstSignInsThatStayIn) {
    const auto& c = GetParam();
    constexpr int first_sign_ins = 20;
    constexpr int rounds = 3;
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    give_operator_a_password(db);
    const PageSite site;
    ASSERT_FALSE(site.root.empty());
    const Words env = site_env(url, site.root, c.tls);
    Running hub(test_support::hub_binary, {}, env);
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));
    ASSERT_TRUE(page_file_served(port, c.tls));

    FloodCase flood{"closing", Flood::WrongLogin, 1, c.tls};
    flood.fresh = c.networks;
    flood.closes = true;
    flood.notifies = c.notifies;
    flood.fresh_parts = c.threads;
    int signed_in = 0;
    int answered = 0;
    std::vector<std::string> wrong;
    double rate = 0;
    std::atomic<bool> done{false};
    std::thread operating([&] {
        std::vector<std::unique_ptr<Crowd>> crowd;
        for (int t = 0; t < c.threads; ++t) {
            auto part = flood;
            part.first_address = t;
            crowd.push_back(std::make_unique<Crowd>(part, port, c.connections / c.threads));
        }
        const auto made = [&crowd] {
            int n = 0;
            for (const auto& part : crowd) {
                n += part->fresh_made;
            }
            return n;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (made() < rounds * c.networks && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const int made_before = made();
        const auto began = std::chrono::steady_clock::now();
        for (int k = 0; k < first_sign_ins; ++k) {
            const auto failed =
                first_sign_in(port, "127.2.0." + std::to_string(k + 1), c.tls, k % 2 == 1);
            if (failed.empty()) {
                ++signed_in;
            } else {
                wrong.push_back((k % 2 == 1 ? "browser: " : "command line: ") + failed);
            }
            if (answers_typename(operator_request(port, "127.0.3.1", c.tls, token))) {
                ++answered;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        rate = (made() - made_before) / seconds;
        done = true;
    });
    // Reading the log while the crowd comes keeps the hub's output flowing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!done && std::chrono::steady_clock::now() < until) {
        hub.wait_for_line([](const std::string&) { return false; }, std::chrono::milliseconds(100));
    }
    operating.join();
    hub.signal(SIGTERM);
    const auto end = hub.wait(stop_limit);
    std::printf(
        "%s: %d of %d first sign-ins signed in, %d of %d of the operator's requests "
        "answered, beside %.0f of the crowd's sign-ins a second\n",
        c.name, signed_in, first_sign_ins, answered, first_sign_ins, rate);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(signed_in, first_sign_ins) << wrong.size() << ": " << wrong.front();
    EXPECT_EQ(answered, first_sign_ins);
    EXPECT_GT(rate, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, ClosingCrowd,
    ::testing::Values(ClosingCase{"PlainAboutAThousandASecond", false, 25, false, 10240, 1},
                      ClosingCase{"PlainAsFastAsItComes", false, 200, false, 10240, 4},
                      ClosingCase{"TlsAsFastAsItComes", true, 200, false, 1024, 8},
                      ClosingCase{"TlsAfterACloseNotify", true, 200, true, 1024, 8}),
    [](const ::testing::TestParamInfo<ClosingCase>& info) { return std::string(info.param.name); });

// A wrong-password sign-in that closes its connection once answered.
std::string wrong_login_then_close() {
    const std::string query =
        R"({"query":"mutation { login(input: {username: \"nobody\", password: )"
        R"(\"not the password\"}) { token } }"})";
    return "POST /graphql HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(query.size()) + "\r\n\r\n" + query;
}

// What came back on `fd` before the hub closed it (each read bounded).
std::string read_to_the_end(int fd) {
    std::string got;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// A stream of the link socket at `path`, as the link agent opens one for
// the device at `device`; -1 when it could not be made.
int link_stream(const std::string& path, const std::string& device) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The PROXY protocol's version 2 header the agent writes: TCP over
    // IPv6, the device's address and port, then the hub's.
    std::string h = {'\x0D', '\x0A', '\x0D', '\x0A', '\x00', '\x0D', '\x0A', '\x51',
                     '\x55', '\x49', '\x54', '\x0A', '\x21', '\x21', '\x00', '\x24'};
    for (auto b : boost::asio::ip::make_address_v6(device).to_bytes()) {
        h += static_cast<char>(b);
    }
    for (auto b : boost::asio::ip::make_address_v6("fd50:454c:4b4f::1").to_bytes()) {
        h += static_cast<char>(b);
    }
    h += "\xC3\x50\x01\xBB";
    if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(h.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sign-ins take turns between clients, and a client's waiting sign-ins are
// bounded: an IPv6 client is one client however many addresses of its /64
// it uses, while behind the link each device is a client of its own though
// every device has an address of the mesh's one /64. So 40 sign-ins at once
// from 40 addresses of one /64 reach the bound, and some are told at once
// to try again, while those of 40 devices behind the link are each
// verified, and answered that the password is wrong.
TEST(Serve, CountsASignInsClientByItsSlash64AndBehindTheLinkByItsAddress) {
    PELKO_SKIP_UNLESS_ROOT();
    constexpr int sign_ins_at_once = 40;
    const auto crowded = "Too many sign-ins at once; try again in a moment.";
    const auto wrong = "The username or password is wrong.";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "behind the link" : "from one /64");
        pelko::testing::NetnsHost host;
        const std::string slash64 = "2001:db8:5:6::";
        const auto routed = host.run("ip -6 route add local " + slash64 + "/64 dev lo");
        ASSERT_EQ(routed.status, 0) << routed.output;
        MigratedDatabase db;
        UrlFile url(db.runtime_url());
        std::string folder = ::testing::TempDir() + "pelko-link-XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        const std::string socket = folder + "/link.sock";
        Words env = {"PELKO_LISTEN=[::1]:0", "PELKO_DATABASE_URL_FILE=" + url.path,
                     "PELKO_KEY_FILE=" + key_file()};
        if (link) {
            env.push_back("PELKO_LINK_SOCKET=" + socket);
        } else {
            env.push_back("PELKO_PERMITTED_NETWORKS=2001:db8::/32");
        }
        Running hub("/usr/sbin/ip", {"netns", "exec", host.name(), test_support::hub_binary}, env);
        auto started = hub.wait_for_line(message_is("hub started"), start_limit);
        ASSERT_TRUE(started) << hub.wait(stop_limit).err;
        const std::string listen = field_of(*started, "listen");
        const int port = std::stoi(listen.substr(listen.rfind(':') + 1));

        std::vector<std::string> answers;
        std::string problem;
        std::thread client([&] {
            const int ns = ::open(("/run/netns/" + host.name()).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                problem = "not in the namespace";
                return;
            }
            ::close(ns);
            std::vector<int> fds;
            for (int i = 0; i < sign_ins_at_once; ++i) {
                const int fd =
                    link ? link_stream(socket, "fd50:454c:4b4f:1::" + std::to_string(i + 10))
                         : connect_v6_from(port, slash64 + std::to_string(i + 1) + ":" +
                                                     std::to_string(i * 7 + 1));
                if (fd < 0) {
                    problem = "a connection was not made";
                }
                fds.push_back(fd);
            }
            // Sent together, once every connection is open.
            const std::string request = wrong_login_then_close();
            for (const int fd : fds) {
                if (fd >= 0) {
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                }
            }
            for (const int fd : fds) {
                answers.push_back(fd >= 0 ? read_to_the_end(fd) : "");
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        });
        client.join();
        ASSERT_EQ(problem, "");
        int told_to_wait = 0;
        int verified = 0;
        std::string other;
        for (const auto& a : answers) {
            if (a.starts_with("HTTP/1.1 503") && a.find(crowded) != std::string::npos &&
                a.find("\r\nRetry-After: ") != std::string::npos) {
                ++told_to_wait;
            } else if (a.find(wrong) != std::string::npos) {
                ++verified;
            } else {
                other = a;
            }
        }
        EXPECT_EQ(other, "");
        if (link) {
            EXPECT_EQ(verified, sign_ins_at_once);
        } else {
            EXPECT_GT(told_to_wait, 0);
            EXPECT_LT(verified, sign_ins_at_once);
        }
        hub.signal(SIGTERM);
        EXPECT_EQ(hub.wait(stop_limit).status, 0);
        std::filesystem::remove_all(folder);
    }
}

// What a hub serving on the loopback `from` reaches (127.0.0.1, or [::1]
// from an IPv6 address) starts with, over TLS when `tls`.
Words loopback_env(const UrlFile& url, const std::string& from, bool tls) {
    const bool v6 = from.find(':') != std::string::npos;
    Words env{v6 ? "PELKO_LISTEN=[::1]:0" : "PELKO_LISTEN=127.0.0.1:0",
              "PELKO_DATABASE_URL_FILE=" + url.path,
              v6 ? "PELKO_PERMITTED_NETWORKS=::1/128" : "PELKO_PERMITTED_NETWORKS=127.0.0.0/8",
              "PELKO_KEY_FILE=" + key_file()};
    if (tls) {
        env.push_back("PELKO_TLS_CERT_FILE=" + tls_pair().first);
        env.push_back("PELKO_TLS_KEY_FILE=" + tls_pair().second);
    }
    return env;
}

// Holds the operators' table locked, so that each sign-in's read of its
// account waits, until let go (or this goes).
class OperatorsLocked {
  public:
    explicit OperatorsLocked(const MigratedDatabase& db)
        : db_(db),
          name_("pelko-operators-lock-" + std::to_string(::getpid())),
          lock_("/usr/bin/psql",
                {"-X", "-q", db.superuser_url(), "-c",
                 "begin; lock table access.operators in access exclusive mode; "
                 "select pg_sleep(120); commit"},
                {"PATH=/usr/local/bin:/usr/bin:/bin", "PGAPPNAME=" + name_}) {}
    ~OperatorsLocked() { let_go(); }
    OperatorsLocked(const OperatorsLocked&) = delete;
    OperatorsLocked& operator=(const OperatorsLocked&) = delete;

    // The lock is held; within the test's patience.
    bool held() const { return seen("l.granted"); }
    // A read of the table waits for it.
    bool waited_on() const { return seen("not l.granted"); }

    void let_go() {
        if (!gone_) {
            gone_ = true;
            db_.run_sql(Login::Superuser,
                        "select pg_terminate_backend(pid) from pg_stat_activity where "
                        "application_name = '" +
                            name_ + "'");
            lock_.wait(stop_limit);
        }
    }

  private:
    bool seen(const std::string& which) const {
        const auto until = std::chrono::steady_clock::now() + start_limit;
        do {
            if (db_.query_text(Login::Superuser,
                               "select count(*) from pg_locks l join pg_class c on c.oid = "
                               "l.relation join pg_database d on d.oid = l.database where "
                               "d.datname = current_database() and c.relname = 'operators' "
                               "and " +
                                   which) != "0") {
                return true;
            }
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    const MigratedDatabase& db_;
    std::string name_;
    Running lock_;
    bool gone_ = false;
};

// A client that closes its side once it sent its sign-ins (as `nc -N`,
// socat or a shutdown after sending do; over TLS without a close_notify)
// has each of them answered, two pipelined too, however long their answers
// take, and none of them counts as a failure of its address: plain and
// TLS, IPv4 and IPv6.
TEST(Serve, AnswersEverySignInOfAClientThatClosedItsSideAfterSendingThem) {
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    (void)signed_in_operator(db);
    give_operator_a_password(db);
    int sent = 0;
    for (const bool tls : {false, true}) {
        for (const std::string from : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(std::string(tls ? "TLS from " : "plain from ") + from);
            Running hub(test_support::hub_binary, {}, loopback_env(url, from, tls));
            auto started = hub.wait_for_line(message_is("hub started"), start_limit);
            ASSERT_TRUE(started) << hub.wait(stop_limit).err;
            const int port = port_of(field_of(*started, "listen"));
            for (const int sign_ins : {1, 2}) {
                SCOPED_TRACE(std::to_string(sign_ins) + " sign-ins");
                std::string got;
                {
                    OperatorsLocked locked(db);
                    ASSERT_TRUE(locked.held());
                    Line line;
                    ASSERT_EQ(line.open(port, from, tls), "");
                    ASSERT_GE(line.fd, 0);
                    std::string requests;
                    for (int k = 0; k < sign_ins; ++k) {
                        requests += as_written_from(login_request(false), from);
                    }
                    ASSERT_TRUE(line.send(requests));
                    ASSERT_EQ(::shutdown(line.fd, SHUT_WR), 0);
                    sent += sign_ins;
                    // Its answer waits (on the account's read) beside the
                    // end of what it sends.
                    const bool waited = locked.waited_on();
                    locked.let_go();
                    char chunk[4096];
                    ssize_t n;
                    while ((n = line.receive(chunk, sizeof chunk)) > 0) {
                        got.append(chunk, static_cast<std::size_t>(n));
                    }
                    ASSERT_TRUE(waited) << got;
                }
                std::size_t tokens = 0;
                for (auto at = got.find(R"({"data":{"login":{"token":")"); at != std::string::npos;
                     at = got.find(R"({"data":{"login":{"token":")", at + 1)) {
                    ++tokens;
                }
                EXPECT_EQ(tokens, static_cast<std::size_t>(sign_ins)) << got.substr(0, 400);
            }
            hub.signal(SIGTERM);
            EXPECT_EQ(hub.wait(stop_limit).status, 0);
        }
    }
    // Each one signed in: none is left counted as a failure of its address.
    EXPECT_EQ(db.query_text(Login::Owner,
                            "select count(*) filter (where ok) || ' of ' || count(*) from "
                            "access.login_attempts"),
              std::to_string(sent) + " of " + std::to_string(sent));
}

// A client whose request and the end of its stream come in one segment
// (`nc -N`, a script's request then its close, written together) has its
// answer and the connection's end, well before the head limit would end
// it: plain and TLS, IPv4 and IPv6, several at once.
TEST(Serve, EndsAConnectionWhoseRequestCameWithTheEndOfItsStream) {
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    // Half the 10 s head limit: a connection left to it is one this misses.
    constexpr auto patience = std::chrono::seconds(5);
    constexpr int lines_at_once = 8;
    for (const bool tls : {false, true}) {
        for (const std::string from : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(std::string(tls ? "TLS from " : "plain from ") + from);
            Running hub(test_support::hub_binary, {}, loopback_env(url, from, tls));
            auto started = hub.wait_for_line(message_is("hub started"), start_limit);
            ASSERT_TRUE(started) << hub.wait(stop_limit).err;
            const int port = port_of(field_of(*started, "listen"));
            const auto request = as_written_from(
                "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", from);
            std::vector<Line> lines(lines_at_once);
            for (auto& line : lines) {
                ASSERT_EQ(line.open(port, from, tls), "");
                // Held back until the end is sent: the request and the end
                // go out together.
                const int cork = 1;
                ASSERT_EQ(::setsockopt(line.fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
                ASSERT_TRUE(line.send(request));
                ASSERT_EQ(::shutdown(line.fd, SHUT_WR), 0);
            }
            const auto until = std::chrono::steady_clock::now() + patience;
            for (auto& line : lines) {
                std::string got;
                bool ended = false;
                for (;;) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now());
                    pollfd ready{line.fd, POLLIN, 0};
                    if (left.count() <= 0 ||
                        ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                        break;
                    }
                    char chunk[4096];
                    const auto n = line.receive(chunk, sizeof chunk);
                    if (n <= 0) {
                        ended = true;
                        break;
                    }
                    got.append(chunk, static_cast<std::size_t>(n));
                }
                EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got.substr(0, 200);
                EXPECT_TRUE(ended) << "still open with its answer written: " << got.substr(0, 200);
            }
            hub.signal(SIGTERM);
            EXPECT_EQ(hub.wait(stop_limit).status, 0);
        }
    }
}

// A /metrics scrape with `token` on a connection of its own: the whole
// answer, or what went wrong.
std::string scrape(int port, const std::string& token) {
    Line line;
    if (auto failed = line.open(port, "127.0.0.1", false); !failed.empty()) {
        return failed;
    }
    const std::string answer = line.send_then_read_all(
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Authorization: Bearer " +
        token + "\r\n\r\n");
    return answer.empty() ? "no answer" : answer;
}

// With the read-only keys' share of the table held in their signed-in
// sockets, another read-only key's /metrics scrape is refused and told why,
// while an agent's key's scrape and socket are served, as the operator's
// scrape is: what one kind of credential with fewer rights holds never
// refuses another kind. The log names the kind that filled its share.
TEST(FewerRights, RefusesAReadOnlyScrapePastItsKindsShareAndServesTheOtherKinds) {
    constexpr std::string_view reserved = "Too many connections with read-only keys.";
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    // A hard limit on open files makes the table small: one key's sockets
    // hold the read-only keys' share of it.
    Running hub("/bin/sh", {"-c", "ulimit -n 600 && exec \"$0\"", test_support::hub_binary},
                serving_env(url));
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));
    const std::string holder = read_key(port, false, token, "holder");
    const std::string scraper = read_key(port, false, token, "scraper");
    const std::string agent = read_key(port, false, token, "agent", "AGENT", "WRITE");
    // A socket signed in with `key`: its first message, or what went wrong.
    const auto signed_in_socket = [port](RawSocket& socket, const std::string& from,
                                         const std::string& key) {
        const auto status = socket.open(port, from);
        if (!status.starts_with("HTTP/1.1 101")) {
            return status;
        }
        return socket.send_text(socket_init(key)) ? socket.next() : std::string("not sent");
    };
    std::vector<RawSocket> held(64);
    int acknowledged = 0;
    std::string refusal;
    for (auto& socket : held) {
        const auto said =
            signed_in_socket(socket, "127.0.5." + std::to_string(acknowledged % 8 + 1), holder);
        if (said.find(R"("type":"connection_ack")") == std::string::npos) {
            refusal = said;
            break;
        }
        ++acknowledged;
    }
    EXPECT_EQ(refusal, "close 1013 " + std::string(reserved)) << acknowledged << " acknowledged";
    EXPECT_GT(acknowledged, 0);

    const auto refused = scrape(port, scraper);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    EXPECT_TRUE(refused.ends_with(reserved)) << refused;
    const auto agents = scrape(port, agent);
    EXPECT_TRUE(agents.starts_with("HTTP/1.1 200")) << agents.substr(0, 200);
    RawSocket agents_socket;
    const auto agents_said = signed_in_socket(agents_socket, "127.0.5.20", agent);
    EXPECT_NE(agents_said.find(R"("type":"connection_ack")"), std::string::npos) << agents_said;
    const auto operators = scrape(port, token);
    EXPECT_TRUE(operators.starts_with("HTTP/1.1 200")) << operators.substr(0, 200);

    held.clear();
    agents_socket.close();
    hub.signal(SIGTERM);
    const auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;
    std::vector<std::string> kinds;
    for (const auto& line : hub.out_lines()) {
        if (message_of(line) ==
            "credentials of one kind with fewer rights than the operator's hold as many "
            "connections as their kind may") {
            kinds.push_back(field_of(line, "kind"));
        }
    }
    EXPECT_EQ(kinds, std::vector<std::string>{"read-only keys"});
}

// A web root whose one large file is of a single letter, so that an answer
// tells which version of it it came from.
struct LargeSite {
    static constexpr const char* file = "/_app/immutable/large.js";
    std::string root;
    explicit LargeSite(std::size_t size) : root(::testing::TempDir() + "pelko-large-web-XXXXXX") {
        if (::mkdtemp(root.data()) == nullptr) {
            root.clear();
            return;
        }
        std::filesystem::create_directories(root + "/_app/immutable");
        std::ofstream(root + "/index.html") << "<!doctype html><title>pelko</title>\n";
        put('a', size);
    }
    ~LargeSite() {
        if (!root.empty()) {
            std::filesystem::remove_all(root);
        }
    }
    // Puts a version of `size` bytes of `letter` in place at once, as a
    // build's copy does.
    void put(char letter, std::size_t size) const {
        const std::string path = root + file;
        std::ofstream(path + ".new", std::ios::binary) << std::string(size, letter);
        std::filesystem::rename(path + ".new", path);
    }
};

// The hub's resident memory, from the kernel's own count.
std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

// Bytes from `line` until `buffered` holds an answer's whole head.
bool read_head(Line& line, std::string& buffered) {
    char chunk[4096];
    while (buffered.find("\r\n\r\n") == std::string::npos) {
        const auto n = line.receive(chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// How one of the slow readers asks for the large file, drawn at random:
// after a first GET, more asks sent at once, each a GET or a HEAD, each
// with a header line that changes nothing of the answer (a range, which is
// answered whole, a condition, a coding), and its receive window.
struct SlowAsks {
    struct Ask {
        bool head = false;
        std::string line;  // a header line, or empty
    };
    std::vector<Ask> asks;
    int window = client_window;

    static SlowAsks drawn(std::mt19937& random) {
        static const char* const lines[] = {
            "",
            "Range: bytes=0-99\r\n",
            "Range: bytes=-1\r\n",
            "Range: bytes=5-2,7-\r\n",
            "Range: bytes=0-0,-1\r\n",
            "If-None-Match: *\r\n",
            "If-Range: \"x\"\r\nRange: bytes=1-\r\n",
            "Accept-Encoding: gzip, br\r\n",
        };
        SlowAsks out;
        out.window = random() % 2 == 0 ? 1 : client_window;
        const int count = std::uniform_int_distribution<int>(2, 4)(random);
        for (int i = 0; i < count; ++i) {
            out.asks.push_back({i > 0 && random() % 3 == 0, lines[random() % std::size(lines)]});
        }
        return out;
    }
    std::string sent() const {
        std::string out;
        for (const auto& a : asks) {
            out += std::string(a.head ? "HEAD " : "GET ") + LargeSite::file +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + a.line + "\r\n";
        }
        return out;
    }
    std::string shown() const {
        std::string out = "window " + std::to_string(window) + ":";
        for (const auto& a : asks) {
            std::string line = a.line.substr(0, a.line.find("\r\n"));
            out += std::string(a.head ? " HEAD" : " GET") + (line.empty() ? "" : " (" + line + ")");
        }
        return out;
    }
};

// Clients that each ask a few times at once for a large page file and read
// only the start of the first answer: every answer waits on the client,
// and all of them share the one copy of the file in the hub's memory, whose
// resident size stays far below a copy per client. The file put in place
// anew meanwhile, a fresh client and a few of the slow ones then read on:
// every answer whole (or its head, with the length), of the version the hub
// read at start. How each client asks is drawn at random; a failure names
// the seed and the shapes.
class SlowReaders : public ::testing::TestWithParam<bool> {};

TEST_P(SlowReaders, ShareOneCopyOfAPageFileAndGetItWholeWhateverIsPutInItsPlace) {
    const bool tls = GetParam();
    constexpr int clients = 120;
    constexpr std::size_t size = std::size_t{8} << 20;
    // What the hub may grow by: the connections' own room (the file's one
    // copy is read at start); a copy per client would be 120 times the file.
    constexpr std::size_t allowed = std::size_t{96} << 20;
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    ASSERT_TRUE(enough_descriptors());
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const LargeSite site(size);
    ASSERT_FALSE(site.root.empty());
    const Words env = site_env(url, site.root, tls);
    Running hub(test_support::hub_binary, {}, env);
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));
    {
        Line warm;
        ASSERT_EQ(warm.open(port, "127.0.0.1", tls), "");
        std::string buffered, status, body;
        ASSERT_TRUE(warm.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(warm.read_response(buffered, status, body));
    }
    const auto quiet = resident_bytes(hub.pid());

    std::vector<Line> lines(clients);
    std::vector<SlowAsks> shapes;
    std::vector<std::string> started_answers(clients);
    const std::string status_line = "HTTP/1.1 200 ";
    for (int k = 0; k < clients; ++k) {
        shapes.push_back(SlowAsks::drawn(random));
        SCOPED_TRACE("seed " + std::to_string(seed) + ", client " + std::to_string(k) + ": " +
                     shapes[k].shown());
        ASSERT_EQ(lines[k].open(port, crowd_address(k % 40), tls, shapes[k].window), "");
        ASSERT_TRUE(lines[k].send(shapes[k].sent()));
        char chunk[16];
        while (started_answers[k].size() < status_line.size()) {
            const auto n = lines[k].receive(chunk, status_line.size() - started_answers[k].size());
            ASSERT_GT(n, 0);
            started_answers[k].append(chunk, static_cast<std::size_t>(n));
        }
        ASSERT_EQ(started_answers[k], status_line);
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto crowded = resident_bytes(hub.pid());
    EXPECT_LT(crowded, quiet + allowed) << "quiet " << (quiet >> 20) << " MiB, with " << clients
                                        << " readers " << (crowded >> 20) << " MiB";

    site.put('b', size / 2);
    Line fresh;
    ASSERT_EQ(fresh.open(port, "127.0.0.1", tls), "");
    std::string buffered, status, body;
    ASSERT_TRUE(fresh.send(std::string("GET ") + LargeSite::file +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-99\r\n\r\n"));
    ASSERT_TRUE(fresh.read_response(buffered, status, body));
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(body == std::string(size, 'a')) << body.size() << " bytes";
    // The page after a HEAD: nothing of a body came between.
    ASSERT_TRUE(fresh.send(std::string("HEAD ") + LargeSite::file +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                           "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(read_head(fresh, buffered));
    auto head = buffered.substr(0, buffered.find("\r\n\r\n") + 4);
    buffered.erase(0, head.size());
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos)
        << head;
    ASSERT_TRUE(fresh.read_response(buffered, status, body));
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_NE(body.find("<title>pelko</title>"), std::string::npos) << body.substr(0, 64);

    // The first, the last and three others, each once.
    std::vector<int> others(clients - 2);
    std::iota(others.begin(), others.end(), 1);
    std::shuffle(others.begin(), others.end(), random);
    std::vector<int> reading = {0, clients - 1, others[0], others[1], others[2]};
    for (int k : reading) {
        SCOPED_TRACE("client " + std::to_string(k) + ": " + shapes[k].shown());
        std::string rest = started_answers[k];
        for (std::size_t i = 0; i < shapes[k].asks.size(); ++i) {
            const std::string expected(size, 'a');
            if (shapes[k].asks[i].head) {
                ASSERT_TRUE(read_head(lines[k], rest));
                head = rest.substr(0, rest.find("\r\n\r\n") + 4);
                rest.erase(0, head.size());
                EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
                EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(expected.size())),
                          std::string::npos)
                    << head;
                continue;
            }
            ASSERT_TRUE(lines[k].read_response(rest, status, body)) << "answer " << i;
            EXPECT_EQ(status, "HTTP/1.1 200 OK");
            EXPECT_EQ(body.size(), expected.size()) << "answer " << i;
            EXPECT_TRUE(body == expected) << "answer " << i << " is not one version whole";
        }
    }
    EXPECT_LT(resident_bytes(hub.pid()), quiet + allowed);
    lines.clear();
    hub.signal(SIGTERM);
    const auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SlowReaders, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Tls" : "Plain");
                         });

// Whether a message a signed-in socket read is one the hub may send it:
// valid JSON of a known type, an event with its fields, the query's answer.
bool well_formed(const std::string& message) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(message, ec);
    if (ec || !v.is_object() || !v.as_object().contains("type")) {
        return false;
    }
    const auto& o = v.as_object();
    const auto type = std::string(o.at("type").as_string());
    if (type == "connection_ack" || type == "pong" || type == "complete") {
        return true;
    }
    // The other subscription may be refused (its area's rights, a feature
    // turned off): an error message with its errors.
    if (type == "error") {
        return o.contains("id") && o.at("id").as_string() == "o" && o.contains("payload") &&
               o.at("payload").is_array() && !o.at("payload").as_array().empty();
    }
    if (type != "next" || !o.contains("payload") || !o.contains("id")) {
        return false;
    }
    const auto* data = o.at("payload").as_object().if_contains("data");
    if (data == nullptr || !data->is_object()) {
        return false;
    }
    if (o.at("id").as_string() == "o") {
        return !data->as_object().empty();
    }
    if (o.at("id").as_string() == "q") {
        const auto* name = data->as_object().if_contains("__typename");
        return name != nullptr && name->is_string() && name->as_string() == "Query";
    }
    const auto* added = data->as_object().if_contains("eventAdded");
    return added != nullptr && added->is_object() && added->as_object().contains("id") &&
           added->as_object().contains("message");
}

// One signed-in socket of the operator's: subscribed to the event log and
// asking one query, it reads what comes for `linger`, then ends with a close
// (1000) or a reset. Empty, or what it read that the hub should not send; a
// refusal (a full table, a busy credential) is the hub's to give.
// Events the operator's sockets were sent, over a round.
std::atomic<int> events_seen{0};

// Subscriptions beside the event log's, one of them taken by each session.
const char* const other_subscriptions[] = {
    "subscription { sessionChanged { __typename } }",
    "subscription { vpnChanged { readAt } }",
    "subscription { deviceStatusChanged { status } }",
    "subscription { heartbeatAdded { checkId } }",
    "subscription { metricsAdded { deviceId } }",
    "subscription { githubConnectChanged { id } }",
};

std::string subscribed_session(int port, const std::string& from, bool tls,
                               const std::string& token, std::chrono::milliseconds linger,
                               bool reset, const std::string& other,
                               std::atomic<int>& acknowledged) {
    RawSocket s;
    if (!s.open(port, from, tls).starts_with("HTTP/1.1 101")) {
        return {};
    }
    const std::string init =
        R"({"type":"connection_init","payload":{"authorization":"Bearer )" + token + R"("}})";
    if (!s.send_text(init)) {
        return {};
    }
    const auto ack = s.next();
    if (ack == "ended" || ack.starts_with("close")) {
        return {};
    }
    if (!well_formed(ack)) {
        return "instead of an acknowledgement: " + ack;
    }
    ++acknowledged;
    (void)s.send_text(
        R"({"type":"subscribe","id":"e","payload":{"query":"subscription { eventAdded { id message } }"}})");
    (void)s.send_text(R"({"type":"subscribe","id":"o","payload":{"query":")" + other + R"("}})");
    (void)s.send_text(R"({"type":"subscribe","id":"q","payload":{"query":"{ __typename }"}})");
    const auto until = std::chrono::steady_clock::now() + linger;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        bool ready = s.buffered.size() >= 2 || (s.line.ssl != nullptr && SSL_pending(s.line.ssl));
        if (!ready) {
            pollfd p{s.line.fd, POLLIN, 0};
            ready = ::poll(&p, 1, static_cast<int>(left.count())) > 0;
        }
        if (!ready) {
            break;
        }
        const auto message = s.next();
        if (message == "ended" || message.starts_with("close")) {
            return {};
        }
        if (!well_formed(message)) {
            return "while subscribed: " + message;
        }
        if (message.find(R"("id":"e")") != std::string::npos) {
            ++events_seen;
        }
    }
    if (reset) {
        ::linger none{1, 0};
        ::setsockopt(s.line.fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
        s.close();
        return {};
    }
    // A close frame, masked as a client's must be: code 1000.
    const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
    std::string frame = {'\x88', static_cast<char>(0x82)};
    frame.append(mask, sizeof mask);
    frame += static_cast<char>(0x03 ^ mask[0]);
    frame += static_cast<char>(0xe8 ^ mask[1]);
    if (s.line.send(frame)) {
        for (int k = 0; k < 1000; ++k) {
            const auto message = s.next();
            if (message == "ended" || message.starts_with("close")) {
                break;
            }
            if (!well_formed(message)) {
                return "while closing: " + message;
            }
        }
    }
    s.close();
    return {};
}

// One round's crowd, drawn from the round's seed.
struct Drawn {
    bool tls = false;
    std::vector<std::pair<FloodCase, int>> strangers;  // each crowd and its size
    int subscribers = 0;  // the operator's sockets, each closed or reset and opened again
    int read_key_sockets = 0;
    bool stop_amid = false;  // the hub is stopped while the crowd still comes
    // Wrong-password sign-ins from the operator's own address, beside which
    // the operator signs in from there as the desktop and a browser that
    // signed in before, with their device marks.
    int own = 0;
    // Whether a crowd fills the address the operator's posts and marked
    // sign-ins come from, and whether it does so with whole TLS
    // ClientHellos and nothing after.
    bool fills_own = false;
    bool hellos_fill_own = false;
    // A crowd of wrong logins that closes each connection soon after it
    // sent its sign-in, from this many networks in turn: first sign-ins
    // are made beside it, and once it came round its networks the line
    // signs most of them in rather than tell them to try again (unless a
    // crowd from networks never seen that waits for its answers keeps them
    // out, as it may). Most, not all: beside the other crowds some of the
    // closing crowd's sign-ins wait as long as a crowd that stays;
    // ClosingCrowd asks for every one.
    int closing = 0;
    bool answered_fresh = false;
    std::string told;  // the crowd, as a failure prints it
};

const char* flood_name(Flood kind) {
    static const char* const names[] = {"silent",
                                        "half a head",
                                        "TLS hello then silent",
                                        "TLS handshake then silent",
                                        "half a ClientHello",
                                        "keep-alive requests",
                                        "slow bodies",
                                        "read-only key sockets",
                                        "fewer-rights sockets",
                                        "wrong-password logins",
                                        "unread sockets"};
    return names[static_cast<int>(kind)];
}

// How a crowd's TLS connection stalls its handshake, drawn at random: it
// sends nothing, half a ClientHello, or (when `whole`) a whole one and
// nothing after.
Flood stalled_handshake(std::mt19937& random, bool whole) {
    const Flood shapes[] = {Flood::Silent, Flood::HalfHello, Flood::HandshakeBegun};
    return shapes[random() % (whole ? 3 : 2)];
}

Drawn draw_crowd(std::mt19937& random, unsigned round) {
    Drawn d;
    d.tls = random() % 2 == 1;
    std::vector<std::pair<Flood, std::chrono::milliseconds>> shapes = {
        {Flood::Silent, 0ms},  {Flood::PartialHead, 0ms},  {Flood::KeepAlive, 1s},
        {Flood::SlowBody, 1s}, {Flood::UnreadSocket, 0ms}, {Flood::WrongLogin, 500ms},
    };
    if (d.tls) {
        shapes.push_back({Flood::HalfHello, 0ms});
        shapes.push_back({Flood::HandshakeBegun, 0ms});
        shapes.push_back({Flood::HandshakeDone, 0ms});
    }
    const int crowds = 1 + static_cast<int>(random() % 3);
    d.told = d.tls ? "TLS;" : "plain;";
    for (int k = 0; k < crowds; ++k) {
        const auto [kind, every] = shapes[random() % shapes.size()];
        const int addresses = 1 + static_cast<int>(random() % 64);
        const int size = 8 + static_cast<int>(random() % 120);
        FloodCase c{"random", kind, addresses, d.tls, Files::Plenty, every};
        // Wrong logins may come each from an address never used, from
        // thousands of /24s, answered, or reset or closed (a FIN, over TLS
        // with or without a close_notify) before their answer.
        if (kind == Flood::WrongLogin && random() % 2 == 0) {
            c.fresh = 256 + static_cast<int>(random() % 10000);
            const auto leaves = random() % 3;
            c.resets = leaves == 1;
            c.closes = leaves == 2;
            c.notifies = c.closes && d.tls && random() % 2 == 0;
            d.answered_fresh = d.answered_fresh || (!c.resets && !c.closes);
        }
        d.strangers.push_back({c, size});
        d.told +=
            " " + std::to_string(size) + " " + flood_name(kind) + " from " +
            (c.fresh != 0
                 ? "new addresses of " + std::to_string(c.fresh) + " /24s" +
                       (c.resets   ? ", reset"
                        : c.closes ? (c.notifies ? ", closed after a close_notify" : ", closed")
                                   : "")
                 : std::to_string(addresses) + " addresses") +
            ";";
    }
    // Stalled handshakes from the address the operator's page loads come
    // from, as anyone behind the same NAT may make them.
    if (d.tls && random() % 2 == 0) {
        FloodCase c{"random", stalled_handshake(random, true), 1, true};
        c.at = "127.0.0.1";
        const int size = 8 + static_cast<int>(random() % 40);
        d.strangers.push_back({c, size});
        d.told +=
            " " + std::to_string(size) + " " + flood_name(c.kind) + " from the operator's address;";
    }
    // A third of the rounds add a crowd that closes each connection 0-50 ms
    // after it sent a wrong login from an address never used, from
    // networks it comes round to again, as fast as its connections come
    // back; first sign-ins are made beside it.
    if (random() % 3 == 0) {
        FloodCase c{"random", Flood::WrongLogin, 1, d.tls};
        c.fresh = 512 + static_cast<int>(random() % 3585);
        c.closes = true;
        c.notifies = d.tls && random() % 2 == 0;
        const int size = 50 + static_cast<int>(random() % 151);
        // Made by a few threads at once, as fast as they can (each waits
        // for its TLS handshakes).
        constexpr int parts = 8;
        c.fresh_parts = parts;
        for (int part = 0; part < parts; ++part) {
            c.first_address = part;
            d.strangers.push_back({c, size / parts});
        }
        d.closing = c.fresh;
        d.told += " " + std::to_string(size) + " wrong-password logins from new addresses of " +
                  std::to_string(c.fresh) + " /24s, each closed" +
                  (c.notifies ? " after a close_notify" : "") + ";";
    }
    // A crowd at the address the operator's posts and marked sign-ins come
    // from, larger than one address may hold, as anyone behind the same
    // NAT may make it: connections that send nothing whole, idle after one
    // request, or (over TLS) stall their handshakes.
    if (random() % 2 == 0) {
        std::vector<std::pair<Flood, std::chrono::milliseconds>> own = {
            {Flood::Silent, 0ms},
            {Flood::PartialHead, 0ms},
            {Flood::SlowBody, 1s},
            {Flood::KeepAlive, 3600s},
        };
        if (d.tls) {
            own.push_back({Flood::HalfHello, 0ms});
            own.push_back({Flood::HandshakeBegun, 0ms});
        }
        const auto [kind, every] = own[random() % own.size()];
        FloodCase c{"random", kind, 1, d.tls, Files::Plenty, every};
        c.at = "127.0.3.1";
        const int size = 64 + static_cast<int>(random() % 64);
        d.strangers.push_back({c, size});
        d.fills_own = true;
        d.hellos_fill_own = kind == Flood::HandshakeBegun;
        d.told += " " + std::to_string(size) + " " + flood_name(kind) +
                  " filling the operator's own address;";
    }
    // Events flow while the operator's sockets close: anyone who reaches
    // the sign-in makes them.
    d.subscribers = 8 + static_cast<int>(random() % 25);
    // From addresses no earlier round failed from: the sign-in makes a
    // client that failed lately wait longer each time.
    d.strangers.push_back({FloodCase{"events", Flood::WrongLogin, 64, d.tls, Files::Plenty, 300ms,
                                     0, 2000 + 64 * static_cast<int>(round)},
                           64});
    d.read_key_sockets = random() % 2 == 1 ? 4 + static_cast<int>(random() % 13) : 0;
    d.stop_amid = random() % 3 == 0;
    d.own = random() % 2 == 0 ? 4 + static_cast<int>(random() % 13) : 0;
    d.told += " 64 wrong logins making events; " + std::to_string(d.subscribers) +
              " subscribed sockets closed or reset; " + std::to_string(d.read_key_sockets) +
              " read-only key sockets" + (d.stop_amid ? "; the hub stopped amid them" : "") +
              (d.own != 0 ? "; " + std::to_string(d.own) +
                                " wrong logins at the operator's own address beside its marked "
                                "desktop and browser"
                          : "");
    return d;
}

unsigned from_environment(const char* name, unsigned otherwise) {
    const char* given = std::getenv(name);
    return given != nullptr && *given != '\0' ? static_cast<unsigned>(std::stoul(given))
                                              : otherwise;
}

// Crowds drawn at random from a printed seed (PELKO_CROWD_SEED repeats
// one), round after round, against the hub as built (in the sanitized build
// folder, the sanitized hub): strangers of every shape beside the operator's
// page loads, posts and subscribed sockets closed or reset while events
// flow, and a read-only key's sockets. No round may end the hub, draw a
// sanitizer's report or give a wrong answer.
TEST(RandomCrowds, LeaveTheHubServingAndAnsweringRight) {
    // The sanitized hub, many times slower, sees the crowd's connections
    // closed so late that its sign-ins wait as a crowd's that stays, and a
    // person's bytes may wait past the time they are looked for: there a
    // round looks for reports and wrong answers alone.
#ifndef __SANITIZE_ADDRESS__
    constexpr bool measured = true;
#else
    constexpr bool measured = false;
#endif
    const unsigned seed = from_environment("PELKO_CROWD_SEED", std::random_device{}());
    // One short round by default; CI's sanitized run asks for more.
    const unsigned rounds = from_environment("PELKO_CROWD_ROUNDS", 1);
    const std::chrono::seconds round_time(from_environment("PELKO_CROWD_SECONDS", 10));
    std::printf("crowd seed %u (PELKO_CROWD_SEED=%u draws the same crowds)\n", seed, seed);
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    give_operator_a_password(db);
    const PageSite site;
    ASSERT_FALSE(site.root.empty());
    for (unsigned round = 0; round < rounds; ++round) {
        std::mt19937 random(seed + round);
        const Drawn d = draw_crowd(random, round);
        const std::string told =
            "seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " + d.told;
        std::printf("%s\n", told.c_str());
        SCOPED_TRACE(told);
        auto env = site_env(url, site.root, d.tls);
        for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* options = std::getenv(sanitizer)) {
                env.push_back(std::string(sanitizer) + "=" + options);
            }
        }
        Running hub(test_support::hub_binary, {}, env);
        auto started = hub.wait_for_line(message_is("hub started"), start_limit);
        ASSERT_TRUE(started) << hub.wait(stop_limit).err;
        const int port = port_of(field_of(*started, "listen"));
        ASSERT_TRUE(page_file_served(port, d.tls));

        std::mutex mu;
        std::vector<std::string> wrong;
        const auto note = [&](std::string what) {
            if (!what.empty()) {
                std::lock_guard lock(mu);
                wrong.push_back(std::move(what));
            }
        };
        const auto until = std::chrono::steady_clock::now() + round_time;
        // Stopped amid the crowd, the hub drains while sockets still close.
        const auto crowd_until = d.stop_amid ? until + 5s : until;
        std::atomic<int> sessions{0};
        std::atomic<int> answered{0};
        std::atomic<int> marked_signed{0};
        std::atomic<int> marked_again{0};
        std::atomic<int> marked_kept_out{0};
        std::atomic<int> firsts{0};
        std::atomic<int> firsts_signed{0};
        std::atomic<int> firsts_told{0};  // to try again, by the line
        std::vector<std::string> firsts_wrong;
        std::thread running([&] {
            // The desktop and a browser signed in before, from elsewhere.
            std::string marks[2];
            for (const bool browser : {false, true}) {
                std::string failed;
                if (d.own != 0) {
                    marks[browser] = marked_sign_in(port, "127.0.200." + std::to_string(round + 1),
                                                    d.tls, browser, "", failed);
                    note(failed.empty() ? "" : "a sign-in before the crowd: " + failed);
                }
            }
            std::vector<std::unique_ptr<Crowd>> crowds;
            for (const auto& [flood, size] : d.strangers) {
                crowds.push_back(std::make_unique<Crowd>(flood, port, size));
            }
            if (d.own != 0) {
                crowds.push_back(std::make_unique<Crowd>(
                    FloodCase{"own address", Flood::WrongLogin, 1, d.tls, Files::Plenty, 100ms, 0,
                              0, 0, false, "127.0.3.1"},
                    port, d.own));
            }
            // First sign-ins beside a closing crowd, from addresses nobody
            // used, until the hub is about to stop: each is signed in or
            // told to try again.
            std::vector<const Crowd*> closing;
            for (const auto& crowd : crowds) {
                if (crowd->flood.closes) {
                    closing.push_back(crowd.get());
                }
            }
            std::thread first([&] {
                // Once the closing crowd came round its networks.
                const auto made = [&closing] {
                    int n = 0;
                    for (const auto* crowd : closing) {
                        n += crowd->fresh_made;
                    }
                    return n;
                };
                while (d.closing != 0 && made() < d.closing &&
                       std::chrono::steady_clock::now() < until - 2s) {
                    std::this_thread::sleep_for(10ms);
                }
                for (int k = 0; d.closing != 0 && std::chrono::steady_clock::now() < until - 2s;
                     ++k) {
                    const auto from =
                        "127.6." + std::to_string(round % 250) + "." + std::to_string(1 + k % 250);
                    const auto failed = first_sign_in(port, from, d.tls, k % 2 == 1);
                    ++firsts;
                    if (failed.empty()) {
                        ++firsts_signed;
                        continue;
                    }
                    if (failed.find("Too many sign-ins at once; try again in a moment.") !=
                        std::string::npos) {
                        ++firsts_told;
                    } else if (failed.find("no answer") == std::string::npos &&
                               failed.find("503") == std::string::npos) {
                        note("a first sign-in beside the closing crowd: " + failed);
                    }
                    std::lock_guard lock(mu);
                    firsts_wrong.push_back(failed.substr(0, 400));
                }
            });
            // From the operator's address, with the marks they were given,
            // until the hub is about to stop: each is signed in.
            std::thread marked([&] {
                for (int k = 0; d.own != 0 && std::chrono::steady_clock::now() < until - 2s; ++k) {
                    const bool browser = k % 2 == 1;
                    std::string failed;
                    auto given =
                        marked_sign_in(port, "127.0.3.1", d.tls, browser, marks[browser], failed);
                    // Beside a crowd that fills their address and comes back
                    // as fast as it goes, a loaded machine may take in one
                    // of the crowd's newcomers before it read a person's
                    // request sent a moment after it connected, and that
                    // person's connection goes unread: the person tries
                    // again, as one reloads what did not come.
                    if (given.empty() && failed == "no answer" && d.fills_own) {
                        ++marked_again;
                        given = marked_sign_in(port, "127.0.3.1", d.tls, browser, marks[browser],
                                               failed);
                    }
                    // More whole ClientHellos than the address may hold, each
                    // as a person's client sends it and then nothing, that
                    // come back as fast as they are closed: a place that
                    // frees goes to whoever comes first, and the marked
                    // clients have their share of them, not every one.
                    // (README, what the hub does not do.)
                    const bool kept_out = failed == "no handshake" || failed == "no answer" ||
                                          failed.starts_with("HTTP/1.1 503");
                    if (given.empty() && kept_out && (d.hellos_fill_own || !measured)) {
                        ++marked_kept_out;
                        continue;
                    }
                    if (given.empty()) {
                        note(std::string(browser ? "the marked browser" : "the marked desktop") +
                             " from the operator's address: " + failed);
                        continue;
                    }
                    marks[browser] = std::move(given);
                    ++marked_signed;
                }
            });
            if (d.read_key_sockets > 0) {
                // A name of the round's own: the database outlives the round.
                const std::vector<std::string> keys{
                    read_key(port, d.tls, token, "crowd-" + std::to_string(round))};
                crowds.push_back(std::make_unique<Crowd>(
                    FloodCase{"read key", Flood::ReadKey, 4, d.tls, Files::Plenty, 1s}, port,
                    d.read_key_sockets, keys));
            }
            std::vector<std::thread> loops;
            for (int k = 0; k < d.subscribers; ++k) {
                loops.emplace_back([&, k] {
                    std::mt19937 own(seed + round * 1000 + static_cast<unsigned>(k));
                    const std::string from = "127.0.4." + std::to_string(k + 1);
                    while (std::chrono::steady_clock::now() < crowd_until) {
                        const std::chrono::milliseconds linger(50 + own() % 1450);
                        const bool reset = own() % 2 == 1;
                        const std::string other =
                            other_subscriptions[own() % std::size(other_subscriptions)];
                        note(subscribed_session(port, from, d.tls, token, linger, reset, other,
                                                sessions));
                    }
                });
            }
            // The operator's page loads and posts meanwhile, from an
            // address of their own.
            int round_trip = 0;
            std::vector<std::string> page_wrong;
            while (std::chrono::steady_clock::now() < crowd_until) {
                if (round_trip++ % 4 == 0) {
                    (void)page_load(port, d.tls, token, page_wrong);
                }
                const auto answer = operator_request(port, "127.0.3.1", d.tls, token);
                if (answers_typename(answer)) {
                    ++answered;
                } else if (answer.starts_with("HTTP/1.1 200")) {
                    note("a post's answer: " + answer);
                }
            }
            for (auto& t : loops) {
                t.join();
            }
            marked.join();
            first.join();
            for (const auto& w : page_wrong) {
                // A page file or post answered 200 with the wrong body is
                // wrong; a refusal or a cut is the crowd's doing.
                if (w.starts_with("signed-in request: HTTP/1.1 200")) {
                    note(w);
                }
            }
        });
        // Reading the log while the crowd comes keeps the hub's output
        // flowing.
        while (std::chrono::steady_clock::now() < until) {
            hub.wait_for_line([](const std::string&) { return false; }, 100ms);
        }
        if (d.stop_amid) {
            hub.signal(SIGTERM);
        }
        const auto end = [&] {
            if (d.stop_amid) {
                auto e = hub.wait(stop_limit);
                running.join();
                return e;
            }
            running.join();
            // The crowd gone, the hub still answers the operator.
            std::string last;
            for (int k = 0; k < 50 && !answers_typename(last); ++k) {
                last = operator_request(port, "127.0.3.1", d.tls, token);
            }
            EXPECT_TRUE(answers_typename(last)) << last;
            hub.signal(SIGTERM);
            return hub.wait(stop_limit);
        }();
        std::printf(
            "round %u: %d subscribed sessions, %d events sent to them, %d posts answered, %d "
            "marked sign-ins from the operator's address (%d made again, %d more kept out), %d of "
            "%d first sign-ins signed in\n",
            round, sessions.load(), events_seen.exchange(0), answered.load(), marked_signed.load(),
            marked_again.load(), marked_kept_out.load(), firsts_signed.load(), firsts.load());
        // Beside whole hellos that fill their address the marked clients may
        // have no share at all.
        if (d.own != 0 && !d.hellos_fill_own) {
            EXPECT_GT(marked_signed.load(), 0);
        }
        // Of those the line decided: a hub the crowds swamp may answer some
        // of them no more than the operator's posts.
        if (measured && d.closing != 0 && !d.answered_fresh && firsts_signed + firsts_told >= 5) {
            EXPECT_GE(firsts_signed.load(), firsts_told.load())
                << "first sign-ins beside the closing crowd; the first not signed in: "
                << (firsts_wrong.empty() ? "" : firsts_wrong.front());
        }
        EXPECT_EQ(end.status, 0) << end.err;
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
            EXPECT_EQ(end.err.find(report), std::string::npos) << end.err;
        }
        // How many of each: a crowd's doing shows as many of one kind.
        std::map<std::string, int> kinds;
        for (const auto& w : wrong) {
            ++kinds[w.substr(0, 80)];
        }
        std::string counted;
        for (const auto& [kind, n] : kinds) {
            counted += "\n  " + std::to_string(n) + " × " + kind;
        }
        EXPECT_TRUE(wrong.empty())
            << wrong.size() << " wrong answers, the first: " << (wrong.empty() ? "" : wrong.front())
            << counted;
        if (HasFailure()) {
            break;
        }
    }
}

}  // namespace
}  // namespace hub::serve

namespace hub::serve {
namespace {

// The operator's own crowd over TLS, drawn at random (seed printed): their
// subscribed sockets closing and opening again, many at once, all from the
// address their page loads and posts come from, beside strangers' wrong
// sign-ins from hundreds of addresses, a read-only key's sockets and
// handshakes stalled from the operator's address. Their address then asks for
// more handshakes at once than one address may run: an address the
// operator signed in from lately waits for its turn rather than being cut,
// a stalled handshake gives way to one whose hello came, and their pages
// and posts are served.
TEST(RandomCrowds, ServeTheOperatorBesideTheirOwnSocketsClosingOverTls) {
    const unsigned seed = from_environment("PELKO_CROWD_SEED", std::random_device{}());
    std::printf("crowd seed %u (PELKO_CROWD_SEED=%u draws the same crowd)\n", seed, seed);
    std::mt19937 random(seed);
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    give_operator_a_password(db);
    const PageSite site;
    ASSERT_FALSE(site.root.empty());
    const Words env = site_env(url, site.root, true);
    Running hub(test_support::hub_binary, {}, env);
    auto started = hub.wait_for_line(message_is("hub started"), start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const int port = port_of(field_of(*started, "listen"));
    ASSERT_TRUE(page_file_served(port, true));

    const int strangers = 150 + static_cast<int>(random() % 100);
    const int addresses = 400 + static_cast<int>(random() % 300);
    const int subscribers = 32 + static_cast<int>(random() % 16);
    // No more than the address's 64 connections with the operator's own.
    const int stalls = static_cast<int>(random() % static_cast<unsigned>(64 - 8 - subscribers + 1));
    const Flood stall = stalled_handshake(random, false);
    const std::string from = "127.0.0.1";
    std::printf(
        "%d wrong sign-ins from %d addresses; %d of the operator's socket loops; %d stalled "
        "handshakes (%s) from their address\n",
        strangers, addresses, subscribers, stalls, flood_name(stall));
    std::atomic<int> sessions{0};
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<std::string> wrong;
    {
        Crowd signing(
            FloodCase{"wrong logins", Flood::WrongLogin, addresses, true, Files::Plenty, 500ms},
            port, strangers);
        const std::vector<std::string> keys{read_key(port, true, token, "own-crowd")};
        Crowd keyed(FloodCase{"read key", Flood::ReadKey, 4, true, Files::Plenty, 1s}, port, 64,
                    keys);
        FloodCase stalling{"stalled handshakes", stall, 1, true};
        stalling.at = "127.0.0.1";
        std::optional<Crowd> stalled;
        if (stalls > 0) {
            stalled.emplace(stalling, port, stalls);
        }
        std::vector<std::thread> loops;
        for (int k = 0; k < subscribers; ++k) {
            loops.emplace_back([&, k] {
                std::mt19937 own(seed + 1000 + static_cast<unsigned>(k));
                while (!done) {
                    const std::chrono::milliseconds linger(50 + own() % 1450);
                    const bool reset = own() % 2 == 1;
                    const std::string other =
                        other_subscriptions[own() % std::size(other_subscriptions)];
                    auto said =
                        subscribed_session(port, from, true, token, linger, reset, other, sessions);
                    if (!said.empty()) {
                        std::lock_guard lock(mu);
                        wrong.push_back(std::move(said));
                    }
                }
            });
        }
        int page_connections = 0;
        int pages_served = 0;
        int posts = 0;
        int posts_served = 0;
        std::vector<std::string> page_wrong;
        std::vector<std::string> post_wrong;
        const auto until = std::chrono::steady_clock::now() + 15s;
        for (int trip = 0; std::chrono::steady_clock::now() < until; ++trip) {
            if (trip % 4 == 0) {
                page_connections += 6;
                pages_served += page_load(port, true, token, page_wrong);
            }
            ++posts;
            const auto answer = operator_request(port, from, true, token);
            if (answers_typename(answer)) {
                ++posts_served;
            } else {
                post_wrong.push_back(answer.substr(0, 120));
            }
        }
        done = true;
        for (auto& t : loops) {
            t.join();
        }
        std::printf("%d subscribed sessions; %d of %d page connections and %d of %d posts served\n",
                    sessions.load(), pages_served, page_connections, posts_served, posts);
        // None is cut before its handshake: each waits for its address's
        // turn.
        for (const auto* failures : {&page_wrong, &post_wrong}) {
            EXPECT_EQ(std::count(failures->begin(), failures->end(), "no handshake"), 0);
        }
        EXPECT_GE(pages_served * 100, page_connections * 95)
            << (page_wrong.empty() ? "" : page_wrong.front());
        EXPECT_GE(posts_served * 100, posts * 95) << (post_wrong.empty() ? "" : post_wrong.front());
        EXPECT_GT(sessions.load(), 0);
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size()
                               << " wrong, the first: " << (wrong.empty() ? "" : wrong.front());
    hub.signal(SIGTERM);
    const auto end = hub.wait(stop_limit);
    EXPECT_EQ(end.status, 0) << end.err;
}

// Connections that ask for a page file of 3 MB, close their side and
// read nothing of it, from `from`, opened again as the hub closes them,
// until stopped.
struct UnreadDownloads {
    std::atomic<bool> stop{false};
    std::atomic<int> closed_by_hub{0};
    std::atomic<bool> came{false};
    std::thread running;

    UnreadDownloads(int port, const std::string& from, bool tls, int size) {
        running = std::thread([=, this] {
            const std::string request =
                as_written_from("GET /_app/big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", from);
            std::vector<Line> lines(static_cast<std::size_t>(size));
            const auto open = [&](Line& line) {
                line = Line{};
                if (line.open(port, from, tls, client_window).empty() && line.send(request)) {
                    ::shutdown(line.fd, SHUT_WR);
                    ::fcntl(line.fd, F_SETFL, ::fcntl(line.fd, F_GETFL) | O_NONBLOCK);
                } else {
                    line.close();
                }
            };
            for (auto& line : lines) {
                open(line);
            }
            came = true;
            while (!stop) {
                std::vector<pollfd> polled;
                for (const auto& line : lines) {
                    // Only the hub's close is looked for; nothing is read.
                    polled.push_back({line.fd, POLLRDHUP, 0});
                }
                (void)::poll(polled.data(), polled.size(), 20);
                for (std::size_t i = 0; i < lines.size() && !stop; ++i) {
                    if (lines[i].fd < 0 || (polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                        if (lines[i].fd >= 0) {
                            ++closed_by_hub;
                        }
                        open(lines[i]);
                    }
                }
            }
        });
    }
    ~UnreadDownloads() {
        stop = true;
        running.join();
    }
};

// What each of the people served beside a crowd got: how many were
// served, of how many, and the times they took.
struct Served {
    int served = 0;
    int made = 0;
    std::vector<double> seconds;
    std::string wrong;

    void note(bool ok, std::chrono::steady_clock::time_point since, const std::string& what) {
        ++made;
        if (ok) {
            ++served;
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
        } else if (wrong.empty()) {
            wrong = what.substr(0, 200);
        }
    }
    double median() {
        if (seconds.empty()) {
            return 0;
        }
        std::sort(seconds.begin(), seconds.end());
        return seconds[seconds.size() / 2];
    }
};

// The operator at an address a crowd shares (a NAT, a /64), the crowd
// filling what one address may hold: connections that send nothing, half
// a head, a slow body, a whole TLS hello or half of one and then nothing,
// ask once and then idle, or ask for a page file of 3 MB and read none of
// it. Beside it the operator's signed-in requests, page files and the
// marked desktop's and browser's sign-ins, each on a new connection from
// the crowd's address, are served, plain and TLS, IPv4 and IPv6 (beside
// the downloads, which come back as fast as they are refused, a share of
// them); each shape's figures are printed.
TEST(Serve, ServesTheOperatorBesideACrowdThatFillsItsOwnAddress) {
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    give_operator_a_password(db);
    const PageSite site;
    ASSERT_FALSE(site.root.empty());
    std::ofstream(site.root + "/_app/big.js") << std::string(3 << 20, 'x');
    const struct {
        const char* what;
        Flood kind;
        int size;
        bool tls;
        const char* from;
        std::chrono::milliseconds every{0};
        bool downloads = false;  // unread downloads instead
    } cases[] = {
        {"64 silent", Flood::Silent, 64, false, "127.0.0.1"},
        {"64 silent, IPv6", Flood::Silent, 64, false, "::1"},
        {"64 silent over TLS", Flood::Silent, 64, true, "127.0.0.1"},
        {"64 half heads", Flood::PartialHead, 64, false, "127.0.0.1"},
        {"64 slow bodies over TLS", Flood::SlowBody, 64, true, "127.0.0.1", 3s},
        {"64 asked once, then idle, over TLS", Flood::KeepAlive, 64, true, "127.0.0.1", 3600s},
        {"56 whole hellos then silent", Flood::HandshakeBegun, 56, true, "127.0.0.1"},
        {"56 whole hellos then silent, IPv6", Flood::HandshakeBegun, 56, true, "::1"},
        {"64 half hellos", Flood::HalfHello, 64, true, "127.0.0.1"},
        {"200 unread downloads", Flood::Silent, 200, false, "127.0.0.1", 0ms, true},
    };
    constexpr auto measured = std::chrono::seconds(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto env = loopback_env(url, c.from, c.tls);
        env.push_back("PELKO_WEB_ROOT=" + site.root);
        Running hub(test_support::hub_binary, {}, env);
        auto started = hub.wait_for_line(message_is("hub started"), start_limit);
        ASSERT_TRUE(started) << hub.wait(stop_limit).err;
        const int port = port_of(field_of(*started, "listen"));
        const std::string from = c.from;
        // The desktop and the browser signed in before the crowd came.
        std::string marks[2];
        for (const bool browser : {false, true}) {
            std::string failed;
            marks[browser] = marked_sign_in(port, from, c.tls, browser, "", failed);
            ASSERT_FALSE(marks[browser].empty()) << failed;
        }
        Served posts, pages, marked;
        int closed_by_hub = 0;
        {
            std::optional<Crowd> crowd;
            std::optional<UnreadDownloads> downloads;
            if (c.downloads) {
                downloads.emplace(port, from, c.tls, c.size);
            } else {
                FloodCase flood{"own address", c.kind, 1, c.tls, Files::Plenty, c.every};
                flood.at = c.from;
                crowd.emplace(flood, port, c.size);
            }
            const auto came_by = std::chrono::steady_clock::now() + start_limit;
            while (!(crowd ? crowd->came.load() : downloads->came.load()) &&
                   std::chrono::steady_clock::now() < came_by) {
                std::this_thread::sleep_for(10ms);
            }
            const auto until = std::chrono::steady_clock::now() + measured;
            std::thread signing([&] {
                for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
                    const bool browser = k % 2 == 1;
                    const auto since = std::chrono::steady_clock::now();
                    std::string failed;
                    auto given = marked_sign_in(port, from, c.tls, browser, marks[browser], failed);
                    marked.note(!given.empty(), since, failed);
                    if (!given.empty()) {
                        marks[browser] = std::move(given);
                    }
                    std::this_thread::sleep_until(since + 500ms);
                }
            });
            const std::string page =
                as_written_from("GET " + std::string(page_file) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                                    "close\r\n\r\n",
                                from);
            while (std::chrono::steady_clock::now() < until) {
                const auto since = std::chrono::steady_clock::now();
                const auto answer = operator_request(port, from, c.tls, token);
                posts.note(answers_typename(answer), since, answer);
                const auto page_since = std::chrono::steady_clock::now();
                Line line;
                std::string got = line.open(port, from, c.tls);
                if (got.empty()) {
                    got = line.send_then_read_all(page);
                }
                pages.note(
                    got.starts_with("HTTP/1.1 200") && got.ends_with("export const page = 1;\n"),
                    page_since, got.empty() ? "no answer" : got);
                std::this_thread::sleep_until(since + 250ms);
            }
            signing.join();
            closed_by_hub = crowd ? crowd->closed_by_hub.load() : downloads->closed_by_hub.load();
        }
        std::printf(
            "%s: the operator's requests %d of %d (median %.3f s), page files %d of %d (median "
            "%.3f s), marked sign-ins %d of %d (median %.3f s); the hub closed the crowd's "
            "connections %d times\n",
            c.what, posts.served, posts.made, posts.median(), pages.served, pages.made,
            pages.median(), marked.served, marked.made, marked.median(), closed_by_hub);
        // Past the 64 a crowd that reads none of its answers comes back
        // as fast as it is refused: a place of its that gave way goes to
        // whoever comes first, and a person's client has its share.
        const int share = c.downloads ? 25 : 95;
        for (auto* people : {&posts, &pages, &marked}) {
            EXPECT_GE(people->served * 100, people->made * share) << people->wrong;
        }
        hub.signal(SIGTERM);
        EXPECT_EQ(hub.wait(stop_limit).status, 0);
    }
}

// Past the handshakes one address may run, a connection that sent half a
// ClientHello is closed once its hello stood still for the stall time, at
// an address the operator signed in from as at any other: what the
// address earned is not lent to a connection that showed nothing of a
// person's client. Waited for well within the handshake's 5 s, IPv4 and
// IPv6.
TEST(Serve, ClosesHalfHellosPastTheAddressesHandshakesWhateverTheAddressEarned) {
    ::signal(SIGPIPE, SIG_IGN);
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    constexpr int past = 8;
    // Half the handshake's limit: a half hello left waiting for it is one
    // this misses.
    constexpr auto patience = std::chrono::milliseconds(2500);
    for (const std::string from : {"127.0.0.1", "::1"}) {
        for (const bool signed_in : {true, false}) {
            SCOPED_TRACE(from + (signed_in ? ", signed in from lately" : ", nobody signed in"));
            Running hub(test_support::hub_binary, {}, loopback_env(url, from, true));
            auto started = hub.wait_for_line(message_is("hub started"), start_limit);
            ASSERT_TRUE(started) << hub.wait(stop_limit).err;
            const int port = port_of(field_of(*started, "listen"));
            if (signed_in) {
                ASSERT_TRUE(answers_typename(operator_request(port, from, true, token)));
            }
            // Whichever 8 have the address's handshakes, the rest wait.
            const auto half = half_hello();
            std::vector<Line> lines(8 + past);
            for (auto& line : lines) {
                line.fd = connect_from(port, from);
                ASSERT_GE(line.fd, 0);
                ASSERT_TRUE(line.send(half));
            }
            const auto until = std::chrono::steady_clock::now() + patience;
            int closed = 0;
            std::vector<bool> ended(lines.size(), false);
            while (closed < past) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                std::vector<pollfd> ready;
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    ready.push_back({ended[i] ? -1 : lines[i].fd, POLLIN, 0});
                }
                if (left.count() <= 0 ||
                    ::poll(ready.data(), ready.size(), static_cast<int>(left.count())) <= 0) {
                    break;
                }
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    char byte;
                    if (ready[i].revents != 0 && ::recv(lines[i].fd, &byte, 1, 0) <= 0) {
                        ended[i] = true;
                        ++closed;
                    }
                }
            }
            EXPECT_GE(closed, past);
            hub.signal(SIGTERM);
            EXPECT_EQ(hub.wait(stop_limit).status, 0);
        }
    }
}

// New TLS connections of the operator's, one after another, each with a
// signed-in request, beside 30 connections from their own address that
// each send half a ClientHello and hold until closed, then come again: each
// is served, its whole hello taking the place of a handshake that stalled.
// So too in IPv6, for a person never signed in (a first page load) at the
// crowd's address, and beside a crowd that sends whole hellos and nothing
// after, whose newcomers wait for the address's places as the operator's
// do: each of theirs is served in its turn.
TEST(Serve, ServesNewTlsConnectionsBesideStalledHandshakesFromTheirOwnAddress) {
    ::signal(SIGPIPE, SIG_IGN);
    constexpr int crowd = 30;
    MigratedDatabase db;
    UrlFile url(db.runtime_url());
    const std::string token = signed_in_operator(db);
    const struct {
        const char* what;
        const char* from;
        bool signed_in;
        Flood stall;
        int connections;
    } cases[] = {
        {"the operator, IPv4", "127.0.0.1", true, Flood::HalfHello, 40},
        {"the operator, IPv6", "::1", true, Flood::HalfHello, 40},
        {"a person never signed in", "127.0.0.5", false, Flood::HalfHello, 40},
        {"the operator beside whole hellos", "127.0.0.1", true, Flood::HandshakeBegun, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Running hub(test_support::hub_binary, {}, loopback_env(url, c.from, true));
        auto started = hub.wait_for_line(message_is("hub started"), start_limit);
        ASSERT_TRUE(started) << hub.wait(stop_limit).err;
        const int port = port_of(field_of(*started, "listen"));
        const auto ask = [&] {
            if (c.signed_in) {
                return operator_request(port, c.from, true, token);
            }
            Line line;
            if (auto failed = line.open(port, c.from, true); !failed.empty()) {
                return failed;
            }
            return line.send_then_read_all(
                "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        };
        const auto served = [&c](const std::string& answer) {
            return c.signed_in ? answers_typename(answer)
                               : answer.starts_with("HTTP/1.1 200") && answer.ends_with("ok");
        };
        // Signed in from the address before the crowd came.
        const auto before = ask();
        ASSERT_TRUE(served(before)) << "before the crowd: " << before;
        int answered = 0;
        std::string other;
        {
            FloodCase stalling{"stalled handshakes", c.stall, 1, true};
            stalling.at = c.from;
            Crowd stalled(stalling, port, crowd);
            const auto until = std::chrono::steady_clock::now() + start_limit;
            while (!stalled.came && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            ASSERT_TRUE(stalled.came);
            for (int i = 0; i < c.connections; ++i) {
                const auto answer = ask();
                if (served(answer)) {
                    ++answered;
                } else {
                    other = answer.substr(0, 120);
                }
            }
            std::printf(
                "%s: %d of %d new connections served beside %d of %s, which the hub closed "
                "%d times\n",
                c.what, answered, c.connections, crowd, flood_name(c.stall),
                stalled.closed_by_hub.load());
        }
        EXPECT_EQ(answered, c.connections) << other;
        hub.signal(SIGTERM);
        EXPECT_EQ(hub.wait(stop_limit).status, 0);
    }
}

}  // namespace
}  // namespace hub::serve
