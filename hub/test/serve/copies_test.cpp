// What a core of the serving hub holds of the bearer tokens its clients
// sent: the real program on a migrated database, a token sent in the shapes
// a client may send a head (in pieces, longer than one read, two requests
// at once, cut short), and the core searched for it while its connections
// are still kept alive.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/operated_hub.hpp"
#include "support/program.hpp"
#include "support/served.hpp"

namespace hub::serve {
namespace {

using test_support::connect_to;
using test_support::OperatedHub;
using test_support::read_answer;
using test_support::send_all;

constexpr const char* password = OperatedHub::operator_password;

std::string graphql_request(const std::string& query, const std::string& more_lines) {
    const std::string body = boost::json::serialize(boost::json::object{{"query", query}});
    return "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           more_lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits until the hub has read all that the connection sent it: its
// receive queue (`ss`) is empty. False when that did not come in time.
bool read_by_hub(int fd, int port) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
    const std::string filter = "( sport = :" + std::to_string(port) +
                               " and dport = :" + std::to_string(ntohs(own.sin_port)) + " )";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto shown = test_support::run_program(
            "/usr/bin/ss", {"-Htn", "state", "established", filter}, {"PATH=/usr/bin:/bin"});
        // "RECV-Q SEND-Q LOCAL PEER"
        if (shown.status == 0 && !shown.out.empty() && shown.out.rfind("0 ", 0) == 0) {
            return true;
        }
    }
    return false;
}

// Waits until the hub has closed its end of a connection the client
// closed, and so let go of what it had read of it: its socket is no longer
// waiting for the hub's close (`ss`). False when that did not come in time.
bool let_go_by_hub(int own_port, int port) {
    const std::string filter =
        "( sport = :" + std::to_string(port) + " and dport = :" + std::to_string(own_port) + " )";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto shown = test_support::run_program(
            "/usr/bin/ss", {"-Htn", "state", "close-wait", filter}, {"PATH=/usr/bin:/bin"});
        if (shown.status == 0 && shown.out.empty()) {
            return true;
        }
    }
    return false;
}

// What stands around the first copy, printable, for a failure's message.
std::string around(const std::string& haystack, const std::string& needle) {
    const auto at = haystack.find(needle);
    if (at == std::string::npos) {
        return {};
    }
    std::string shown;
    for (char c : haystack.substr(at < 160 ? 0 : at - 160, 240)) {
        shown += c >= 0x20 && c < 0x7f ? c : '.';
    }
    return shown;
}

std::size_t count_in(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(HubCore, HoldsNoBearerTokenOnceItsRequestsAreServed) {
    if (std::system("command -v gcore > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gcore (gdb) is missing";
    }
    OperatedHub hub;
    ASSERT_NO_FATAL_FAILURE(hub.start(test_support::hub_binary));
    const int port = hub.port();

    std::string token;
    {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, graphql_request(std::string("mutation { login(input: {username: "
                                                             "\"op\", password: \"") +
                                                     password + "\"}) { token } }",
                                                 "Connection: close\r\n")));
        const std::string answer = read_answer(fd);
        ::close(fd);
        const auto at = answer.find("\"token\":\"");
        ASSERT_NE(at, std::string::npos) << answer;
        token = answer.substr(at + 9, 43);
    }
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    const std::string me = graphql_request("{ me { username } }", bearer);
    const std::string answered = R"("username":"op")";

    // Kept alive until the core is taken.
    std::vector<int> open;
    struct Closing {
        std::vector<int>& fds;
        ~Closing() {
            for (int fd : fds) {
                ::close(fd);
            }
        }
    } closing{open};

    // In pieces: the hub reads the head as far as the token, then the
    // rest, and its buffer grows to take it.
    {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        open.push_back(fd);
        const auto cut = me.find(bearer) + bearer.size();
        ASSERT_TRUE(send_all(fd, me.substr(0, cut)));
        EXPECT_TRUE(read_by_hub(fd, port));
        ASSERT_TRUE(send_all(fd, me.substr(cut)));
        EXPECT_NE(read_answer(fd).find(answered), std::string::npos);
    }
    // Longer than the hub's first read: its buffer grows.
    {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        open.push_back(fd);
        const std::string padded = graphql_request(
            "{ me { username } }", bearer + "X-Padding: " + std::string(6000, 'p') + "\r\n");
        ASSERT_TRUE(send_all(fd, padded));
        EXPECT_NE(read_answer(fd).find(answered), std::string::npos);
    }
    // Two at once.
    {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        open.push_back(fd);
        ASSERT_TRUE(send_all(fd, me + me));
        std::string both = read_answer(fd);
        if (count_in(both, answered) < 2) {
            both += read_answer(fd);
        }
        EXPECT_EQ(count_in(both, answered), 2u);
    }
    // Cut short, then closed. The parser holds the head's whole lines
    // until the hub sees the close, which a loaded machine may take a while
    // to come round to.
    {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        sockaddr_in own{};
        socklen_t length = sizeof own;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
        ASSERT_TRUE(send_all(fd, "POST /graphql HTTP/1.1\r\n" + bearer + "X-Cut: "));
        EXPECT_TRUE(read_by_hub(fd, port));
        ::close(fd);
        EXPECT_TRUE(let_go_by_hub(ntohs(own.sin_port), port));
    }
    // Signed-out requests on new connections after them.
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, graphql_request("{ __typename }", "Connection: close\r\n")));
        EXPECT_NE(read_answer(fd).find("Query"), std::string::npos);
        ::close(fd);
    }

    const std::string core =
        ::testing::TempDir() + "pelko-copies-core-" + std::to_string(::getpid());
    auto taken = test_support::run_program("/usr/bin/gcore",
                                           {"-o", core, std::to_string(hub.program().pid())},
                                           {"PATH=/usr/bin:/bin"}, std::chrono::seconds(60));
    const std::string file = core + "." + std::to_string(hub.program().pid());
    ASSERT_TRUE(std::filesystem::exists(file)) << taken.err;
    std::string held;
    {
        std::ifstream in(file, std::ios::binary);
        held.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(file);
    EXPECT_EQ(count_in(held, token), 0u) << around(held, token);
    // Nor a freed copy whose first bytes the allocator took.
    EXPECT_EQ(count_in(held, token.substr(43 - 24)), 0u);
    hub.expect_stops();
}

}  // namespace
}  // namespace hub::serve
