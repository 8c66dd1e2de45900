// What a web root may hold beside the client's files: the real program
// serving a root with a FIFO, a device, a socket and links to them, asked
// for them many at once, while its other files and its sign-ins are served;
// and files written, rewritten and swapped by real writers while clients
// ask for them, plain and over TLS.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/operated_hub.hpp"
#include "support/served.hpp"

namespace hub::serve {
namespace {

using test_support::client_tls;
using test_support::connect_to;
using test_support::OperatedHub;
using test_support::read_answer;
using test_support::send_all;
using test_support::tls_pair;

constexpr const char* password = OperatedHub::operator_password;
const std::string index_page = "<!doctype html><title>pelko</title>\n";

std::string get_request(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string status_of(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A web root holding, beside the client's files, what a package, a build or
// a mistake may put there.
struct OddSite {
    std::filesystem::path root;
    bool device = false;
    int listener = -1;
    OddSite() {
        std::string pattern = ::testing::TempDir() + "pelko-web-root-XXXXXX";
        root = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root / "_app");
        std::ofstream(root / "index.html") << index_page;
        std::ofstream(root / "logo.png") << "png";
        std::ofstream(root / "_app/version.json") << R"({"version":"1"})";
        ::mkfifo((root / "fifo.js").c_str(), 0644);
        ::mkfifo((root / "_app/fifo.js").c_str(), 0644);
        std::filesystem::create_symlink(root / "_app/fifo.js", root / "_app/to-fifo.js");
        std::filesystem::create_symlink("/dev/zero", root / "_app/zero.js");
        device = ::mknod((root / "_app/null.js").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (root / "_app/sock.js").string();
        if (path.size() < sizeof address.sun_path) {
            std::copy(path.begin(), path.end(), address.sun_path);
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(listener, 1);
        }
    }
    ~OddSite() {
        ::close(listener);
        std::filesystem::remove_all(root);
    }
};

TEST(WebRoot, AnswersWhatIsNotARegularFileAtOnceAndServesTheRestBesideIt) {
    const OddSite site;
    OperatedHub hub;
    ASSERT_NO_FATAL_FAILURE(
        hub.start(test_support::hub_binary, {"PELKO_WEB_ROOT=" + site.root.string()}));
    const int port = hub.port();

    // Many at once for each odd file, all asked before any answer is read,
    // in batches that one address may hold (64 connections).
    std::vector<std::pair<std::string, int>> odd = {{"/_app/fifo.js", 10},
                                                    {"/_app/to-fifo.js", 5},
                                                    {"/_app/zero.js", 5},
                                                    {"/_app/sock.js", 5},
                                                    // Outside /_app/ what is no file is the
                                                    // client's page.
                                                    {"/fifo.js", 10}};
    if (site.device) {
        odd.push_back({"/_app/null.js", 5});
    }
    struct Asked {
        std::string path;
        int fd;
    };
    for (int batch = 0; batch < 4; ++batch) {
        std::vector<Asked> asked;
        for (const auto& [path, count] : odd) {
            for (int i = 0; i < count; ++i) {
                const int fd = connect_to(port);
                ASSERT_GE(fd, 0);
                ASSERT_TRUE(send_all(fd, get_request(path)));
                asked.push_back({path, fd});
            }
        }
        for (const auto& [path, fd] : asked) {
            SCOPED_TRACE(path);
            const std::string answer = read_answer(fd);
            ::close(fd);
            if (path == "/fifo.js") {
                EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK");
                EXPECT_EQ(body_of(answer), index_page);
            } else {
                EXPECT_EQ(status_of(answer), "HTTP/1.1 404 Not Found");
            }
        }
    }
    // None of them is held open by the hub: a writer that does not wait
    // finds no reader.
    for (const auto* fifo : {"fifo.js", "_app/fifo.js"}) {
        const int writer = ::open((site.root / fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_LT(writer, 0) << fifo;
        if (writer >= 0) {
            ::close(writer);
        }
    }

    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/logo.png", "png"}, {"/_app/version.json", R"({"version":"1"})"}}) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, get_request(path)));
        const std::string answer = read_answer(fd);
        ::close(fd);
        EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK") << path;
        EXPECT_EQ(body_of(answer), body) << path;
    }
    {
        const std::string body = boost::json::serialize(boost::json::object{
            {"query", std::string("mutation { login(input: {username: \"op\", password: \"") +
                          password + "\"}) { token } }"}});
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd,
                             "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/json\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
        const std::string answer = read_answer(fd);
        ::close(fd);
        EXPECT_NE(answer.find("\"token\":\""), std::string::npos) << answer;
    }
    hub.expect_stops();
}

// One GET on a connection of its own from 127.0.0.`client`, plain or over
// TLS: the whole answer, empty when none came. Each client from an address
// of its own, as people are: the hub bounds the handshakes of one address.
std::string fetch(int port, bool tls, const std::string& path, int client) {
    const int fd = connect_to(port, static_cast<std::uint32_t>(client));
    if (fd < 0) {
        return {};
    }
    std::string got;
    if (!tls) {
        if (send_all(fd, get_request(path))) {
            got = read_answer(fd);
        }
        ::close(fd);
        return got;
    }
    SSL* ssl = SSL_new(client_tls());
    SSL_set_fd(ssl, fd);
    const std::string request = get_request(path);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
                                     static_cast<int>(request.size())) {
        char chunk[16384];
        int n = 0;
        while ((n = SSL_read(ssl, chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }
    SSL_free(ssl);
    ::close(fd);
    return got;
}

// The value of a header of the answer's head; "<absent>" when it has none.
std::string header_of(const std::string& answer, std::string name) {
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    const auto at = lower(head).find("\r\n" + lower(name) + ": ");
    if (at == std::string::npos) {
        return "<absent>";
    }
    const auto from = at + 4 + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

constexpr const char* immutable = "public, max-age=31536000, immutable";

// The hub started on `root`, plain or over TLS.
void start_on(OperatedHub& hub, const std::filesystem::path& root, bool tls) {
    std::vector<std::string> env = {"PELKO_WEB_ROOT=" + root.string()};
    if (tls) {
        env.push_back("PELKO_TLS_CERT_FILE=" + tls_pair().first);
        env.push_back("PELKO_TLS_KEY_FILE=" + tls_pair().second);
    }
    hub.start(test_support::hub_binary, env);
}

class WrittenWhileServed : public ::testing::TestWithParam<bool> {
  public:
    void SetUp() override {
        // OpenSSL writes to sockets the hub may have closed already.
        ::signal(SIGPIPE, SIG_IGN);
        std::string pattern = ::testing::TempDir() + "pelko-web-root-XXXXXX";
        root_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root_ / "_app/immutable/chunks");
        std::ofstream(root_ / "index.html") << index_page;
    }
    void TearDown() override {
        std::filesystem::remove_all(root_);
        std::filesystem::remove_all(outside());
    }
    std::filesystem::path outside() const { return root_.string() + "-outside"; }

    std::filesystem::path root_;
};

// What clients were answered, by kind, for the report of a failure.
struct Tally {
    std::mutex mutex;
    std::map<std::string, int> counts;
    void add(const std::string& kind) {
        std::lock_guard lock(mutex);
        ++counts[kind];
    }
    std::string shown() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& [kind, count] : counts) {
            out += kind + ": " + std::to_string(count) + "; ";
        }
        return out;
    }
};

// A chunk copied in, in 4 KiB pieces 5 ms apart as a copy of a new build
// onto the web root writes it, and a stylesheet rewritten in place, all A
// then all B (truncated first, or over itself), while 16 clients ask for
// both: the new chunk is never served, in part or whole, and the stylesheet
// is always the version the hub read at start, whole with the year's
// caching. A hub started once the writers stop serves both as they are.
TEST_P(WrittenWhileServed, WhatIsWrittenAfterStartIsServedOnlyAfterTheNextStart) {
    const bool tls = GetParam();
    const std::string chunk_path = "/_app/immutable/chunks/new.js";
    const std::string style_path = "/_app/immutable/chunks/page.css";
    std::string chunk(204800, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>('a' + i % 23);
    }
    const std::string style_a(256 << 10, 'A');
    const std::string style_b(256 << 10, 'B');
    std::ofstream(root_ / "_app/immutable/chunks/page.css", std::ios::binary) << style_a;
    OperatedHub hub;
    ASSERT_NO_FATAL_FAILURE(start_on(hub, root_, tls));
    const int port = hub.port();

    std::atomic<bool> copied = false;
    std::atomic<bool> stop = false;
    std::thread copier([&] {
        const int fd = ::open((root_ / "_app/immutable/chunks/new.js").c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (std::size_t at = 0; fd >= 0 && at < chunk.size(); at += 4096) {
            EXPECT_EQ(::write(fd, chunk.data() + at, 4096), 4096);
            // The copy's own pace, as a copy over a slow disk or link goes.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
        copied = true;
    });
    std::atomic<bool> last_b = false;
    std::thread rewriter([&] {
        for (int i = 1; !stop; ++i) {
            const bool b = i % 2 == 1;
            const auto mode = i % 4 < 2 ? std::ios::trunc : std::ios::in;
            std::fstream(root_ / "_app/immutable/chunks/page.css",
                         std::ios::binary | std::ios::out | mode)
                << (b ? style_b : style_a);
            last_b = b;
        }
    });
    Tally tally;
    auto check = [&](const std::string& path, const std::string& answer) {
        const auto status = status_of(answer);
        const auto cache = header_of(answer, "Cache-Control");
        if (path == chunk_path) {
            EXPECT_EQ(status, "HTTP/1.1 404 Not Found") << answer.substr(0, 200);
            EXPECT_EQ(cache, "no-cache");
        } else {
            EXPECT_EQ(status, "HTTP/1.1 200 OK") << answer.substr(0, 200);
            EXPECT_EQ(body_of(answer), style_a) << body_of(answer).size() << " bytes";
            EXPECT_EQ(cache, immutable);
        }
        tally.add(path + " " + status.substr(9, 3));
    };
    constexpr int clients = 16;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            do {
                for (const auto& path : {chunk_path, style_path}) {
                    check(path, fetch(port, tls, path, 10 + c));
                }
            } while (!copied);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    stop = true;
    copier.join();
    rewriter.join();
    std::cout << (tls ? "TLS: " : "plain: ") << tally.shown() << std::endl;
    hub.expect_stops();

    OperatedHub next;
    ASSERT_NO_FATAL_FAILURE(start_on(next, root_, tls));
    const auto fresh_chunk = fetch(next.port(), tls, chunk_path, 10);
    EXPECT_EQ(status_of(fresh_chunk), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(fresh_chunk), chunk);
    EXPECT_EQ(header_of(fresh_chunk, "Cache-Control"), immutable);
    EXPECT_EQ(body_of(fetch(next.port(), tls, style_path, 10)), last_b ? style_b : style_a);
    next.expect_stops();
}

// A chunk rewritten where it stands by a writer that pauses 2.6 s halfway,
// as a copy from a slow mount goes: every answer during the pause and after
// it is the chunk as the hub read it at start, whole, with the year's
// caching; never the half written.
TEST_P(WrittenWhileServed, AFileRewrittenWithAPauseIsServedAsItWasAtStart) {
    const bool tls = GetParam();
    const std::string path = "/_app/immutable/chunks/entry.js";
    const std::string old(100021, 'o');
    std::string fresh(100021, '\0');
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        fresh[i] = static_cast<char>('a' + i % 19);
    }
    std::ofstream(root_ / "_app/immutable/chunks/entry.js", std::ios::binary) << old;
    OperatedHub hub;
    ASSERT_NO_FATAL_FAILURE(start_on(hub, root_, tls));
    std::atomic<int> stage = 0;
    std::thread writer([&] {
        std::ofstream js(root_ / "_app/immutable/chunks/entry.js",
                         std::ios::binary | std::ios::trunc);
        js.write(fresh.data(), 50014).flush();
        stage = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2600));
        js.write(fresh.data() + 50014, static_cast<std::streamsize>(fresh.size() - 50014)).flush();
        stage = 2;
    });
    int asked = 0;
    while (stage == 0) {
        std::this_thread::yield();
    }
    for (int round = 0; round < 2; ++round) {
        do {
            const auto answer = fetch(hub.port(), tls, path, 10 + asked % 16);
            EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK");
            EXPECT_TRUE(body_of(answer) == old) << body_of(answer).size() << " bytes";
            EXPECT_EQ(header_of(answer, "Cache-Control"), immutable);
            ++asked;
        } while (round == 0 && stage == 1);
    }
    writer.join();
    std::cout << (tls ? "TLS: " : "plain: ") << asked << " answers, each the whole chunk"
              << std::endl;
    hub.expect_stops();
}

// A hub started while the client is being copied in, its page and a chunk
// each written half and then, after a pause of 2.6 s, the rest, waits until
// the root stands still, says so in its log, and serves both whole.
TEST_P(WrittenWhileServed, AHubStartedMidCopyWaitsAndServesTheFilesWhole) {
    const bool tls = GetParam();
    std::string page = "<!doctype html><title>pelko</title><script>start()</script>";
    while (page.size() < 819280) {
        page += "<p>" + std::to_string(page.size()) + "</p>";
    }
    std::string chunk(100021, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>('a' + i % 19);
    }
    std::atomic<int> halves = 0;
    std::thread writer([&] {
        std::ofstream index(root_ / "index.html", std::ios::binary | std::ios::trunc);
        std::ofstream js(root_ / "_app/immutable/chunks/entry.js", std::ios::binary);
        index.write(page.data(), static_cast<std::streamsize>(page.size() / 2)).flush();
        js.write(chunk.data(), 50014).flush();
        halves = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2600));
        index
            .write(page.data() + page.size() / 2,
                   static_cast<std::streamsize>(page.size() - page.size() / 2))
            .flush();
        js.write(chunk.data() + 50014, static_cast<std::streamsize>(chunk.size() - 50014)).flush();
    });
    while (halves == 0) {
        std::this_thread::yield();
    }
    OperatedHub hub;
    start_on(hub, root_, tls);
    writer.join();
    ASSERT_FALSE(HasFatalFailure());
    bool told = false;
    for (const auto& line : hub.program().out_lines()) {
        told = told || test_support::message_of(line) ==
                           "the web root is being written: the hub waits until it stands still";
    }
    EXPECT_TRUE(told);
    const auto got_page = fetch(hub.port(), tls, "/", 10);
    EXPECT_EQ(status_of(got_page), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(got_page).size(), page.size());
    EXPECT_EQ(body_of(got_page), page);
    const auto got_chunk = fetch(hub.port(), tls, "/_app/immutable/chunks/entry.js", 11);
    EXPECT_EQ(body_of(got_chunk), chunk);
    EXPECT_EQ(header_of(got_chunk, "Cache-Control"), immutable);
    hub.expect_stops();
}

// A link of the web root swapped by rename, again and again, between forms
// that lead to a file below the root and forms that lead out of it
// (climbing, absolute, through /proc, through another link or a folder),
// drawn at random, while 16 clients ask for it: no answer ever holds the
// file outside, and every one is the file the link led to at start.
TEST_P(WrittenWhileServed, ALinkSwappedWhileAskedForNeverServesAFileFromOutsideTheRoot) {
    const bool tls = GetParam();
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::cout << "seed " << seed << std::endl;
    const std::string secret = "the secret outside the web root";
    std::filesystem::create_directories(outside() / "dir");
    std::ofstream(outside() / "secret.txt") << secret;
    std::ofstream(outside() / "dir/inside.js") << secret;
    std::filesystem::create_symlink(outside() / "secret.txt", outside() / "link.js");
    std::ofstream(root_ / "_app/inside.js") << "inside";
    std::filesystem::create_directories(root_ / "_app/sub");
    std::ofstream(root_ / "_app/sub/inside.js") << "inside";
    std::filesystem::create_symlink(outside() / "secret.txt", root_ / "_app/out.js");
    const std::string up = "../../" + root_.filename().string();
    const std::string out = "../" + outside().filename().string();
    const std::vector<std::string> inside_forms = {"inside.js",
                                                   "./inside.js",
                                                   "sub/../inside.js",
                                                   "sub/inside.js",
                                                   (root_ / "_app/inside.js").string(),
                                                   up + "/_app/inside.js"};
    const std::vector<std::string> outside_forms = {
        "../" + out + "/secret.txt",
        (outside() / "secret.txt").string(),
        "/proc/self/root" + (outside() / "secret.txt").string(),
        "../" + out + "/link.js",
        "out.js",
        "../" + out + "/dir/inside.js",
        up + "/../" + outside().filename().string() + "/secret.txt"};
    std::mt19937 random(seed);
    std::filesystem::create_symlink(inside_forms[random() % inside_forms.size()],
                                    root_ / "_app/swap.js");
    const bool out_at_start = random() % 2 == 0;
    if (out_at_start) {
        std::filesystem::create_symlink(outside_forms[random() % outside_forms.size()],
                                        root_ / "_app/swap-out.js");
    }
    OperatedHub hub;
    ASSERT_NO_FATAL_FAILURE(start_on(hub, root_, tls));
    const int port = hub.port();

    std::atomic<bool> stop = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&, seed] {
        std::mt19937 swaps_random(seed + 1);
        const auto next = root_ / "_app/swap.js.next";
        for (int i = 0; !stop; ++i) {
            const auto& forms = i % 2 == 0 ? inside_forms : outside_forms;
            const auto swapping = root_ / (i % 3 == 0 ? "_app/swap-out.js" : "_app/swap.js");
            std::filesystem::remove(next);
            std::filesystem::create_symlink(forms[swaps_random() % forms.size()], next);
            std::filesystem::rename(next, swapping);
            ++swaps;
        }
    });
    Tally tally;
    std::vector<std::thread> threads;
    for (int c = 0; c < 16; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < 150; ++i) {
                const auto path = i % 2 == 0 ? "/_app/swap.js" : "/_app/swap-out.js";
                const auto answer = fetch(port, tls, path, 10 + c);
                const auto status = status_of(answer);
                EXPECT_EQ(answer.find(secret), std::string::npos) << answer.substr(0, 200);
                if (i % 2 == 0) {
                    EXPECT_EQ(status, "HTTP/1.1 200 OK");
                    EXPECT_EQ(body_of(answer), "inside");
                } else {
                    EXPECT_EQ(status, "HTTP/1.1 404 Not Found");
                }
                tally.add(path + std::string(" ") + status.substr(9, 3));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    stop = true;
    swapper.join();
    std::cout << (tls ? "TLS: " : "plain: ") << swaps << " swaps; " << tally.shown() << std::endl;
    hub.expect_stops();
}

// A web root past what a front end may hold ends the start, naming the
// bound, before any byte of it is read: here a sparse file claiming 1 TiB.
TEST(WebRoot, ARootPastItsBoundEndsTheStartNamingIt) {
    std::string pattern = ::testing::TempDir() + "pelko-web-root-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern.data());
    std::ofstream(root / "index.html") << index_page;
    const int fd = ::open((root / "huge.js").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
    const auto end = test_support::run_program(
        test_support::hub_binary, {},
        {"PELKO_LISTEN=127.0.0.1:0", "PELKO_PERMITTED_NETWORKS=127.0.0.0/8",
         "PELKO_WEB_ROOT=" + root.string(), "PATH=/usr/bin:/bin"},
        std::chrono::seconds(40));
    std::filesystem::remove_all(root);
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.err, "pelko-hub: cannot serve the web root " + root.string() +
                           " that PELKO_WEB_ROOT names: it holds more than 64 MiB of files, the "
                           "most the hub serves\n");
    EXPECT_EQ(end.out.find("hub started"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WrittenWhileServed, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "Plain";
                         });

}  // namespace
}  // namespace hub::serve
