// What a web root may hold beside the client's files: the real program
// serving a root with a FIFO, a device, a socket and links to them, asked
// for them many at once, while its other files and its sign-ins are served.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/migrated_database.hpp"
#include "support/program.hpp"
#include "support/served.hpp"

namespace hub::serve {
namespace {

using test_support::connect_to;
using test_support::message_of;
using test_support::Running;
using Words = std::vector<std::string>;

constexpr std::chrono::seconds start_limit{40};
constexpr std::chrono::seconds stop_limit{20};
constexpr const char* password = "a long enough password";
const std::string index_page = "<!doctype html><title>pelko</title>\n";

std::string temp_file(const std::string& name, const std::string& content) {
    const std::string path =
        ::testing::TempDir() + "pelko-web-root-" + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path) << content;
    return path;
}

// What the connection gives until an answer is whole (or it ends, or its
// reads give up after 10 s).
std::string read_answer(int fd) {
    std::string got;
    char chunk[16384];
    for (;;) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = got.find("Content-Length: ");
            if (at != std::string::npos && at < end &&
                got.size() >= end + 4 + std::stoul(got.substr(at + 16))) {
                return got;
            }
        }
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return got;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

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
    test_support::MigratedDatabase db;
    const std::string url = temp_file("url", db.runtime_url() + "\n");
    const std::string key = temp_file("key", "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=\n");
    const OddSite site;
    const Words env = {"PELKO_LISTEN=127.0.0.1:0",
                       "PELKO_DATABASE_URL_FILE=" + url,
                       "PELKO_PERMITTED_NETWORKS=127.0.0.0/8",
                       "PELKO_KEY_FILE=" + key,
                       "PELKO_WEB_ROOT=" + site.root.string(),
                       "PATH=/usr/bin:/bin",
                       std::string("HUB=") + test_support::hub_binary};
    auto set = test_support::run_program(
        "/bin/sh",
        {"-c", std::string("printf '%s\\n' '") + password + "' | \"$HUB\" operator set op"}, env,
        std::chrono::seconds(40));
    ASSERT_EQ(set.status, 0) << set.err;
    Running hub(test_support::hub_binary, {}, env);
    auto started = hub.wait_for_line(
        [](const std::string& line) { return message_of(line) == "hub started"; }, start_limit);
    ASSERT_TRUE(started) << hub.wait(stop_limit).err;
    const auto v = boost::json::parse(*started);
    const std::string listen(v.at("fields").at("listen").as_string());
    const int port = std::stoi(listen.substr(listen.rfind(':') + 1));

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
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(stop_limit).status, 0);
}

}  // namespace
}  // namespace hub::serve
