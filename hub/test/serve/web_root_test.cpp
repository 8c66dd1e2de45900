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

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/operated_hub.hpp"
#include "support/served.hpp"

namespace hub::serve {
namespace {

using test_support::connect_to;
using test_support::OperatedHub;
using test_support::read_answer;
using test_support::send_all;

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

}  // namespace
}  // namespace hub::serve
