// The hub's refusal as the command line and the assistant read it, and what
// a listener on this computer's loopback is sent: this user's, or another
// user's (nobody's).

#include "hub/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "testing/other_user.hpp"

namespace cli::hub {
namespace {

// The hub's words stay as it wrote them; a full stop is added only where a
// part would otherwise run on into the next.
TEST(FirstError, KeepsTheHubsWordsAsSentences) {
    struct Case {
        std::string_view answer;
        std::optional<std::string> text;
    } cases[] = {
        {R"j({"errors": [{"message": "Failed to parse \"CheckConfigInput\": the check input is not in the shape the API describes", "extensions": {"code": "VALIDATION", "fields": [{"field": "input", "message": "Check the shape of the check input against the API reference."}]}}]})j",
         "Failed to parse \"CheckConfigInput\": the check input is not in the shape the API "
         "describes. At input: Check the shape of the check input against the API reference. "
         "(VALIDATION)"},
        {R"j({"errors": [{"message": "Some input is not valid.", "extensions": {"code": "VALIDATION", "fields": [{"field": "tcp.port", "message": "This value must be 1 to 65535"}, {"field": "name", "message": "Give a name."}]}}]})j",
         "Some input is not valid. At tcp.port: This value must be 1 to 65535. At name: Give a "
         "name. (VALIDATION)"},
        // A sentence that ends inside its quotes or brackets is left as it is.
        {R"j({"errors": [{"message": "Failed to parse \"Int\": Expected input type \"Int\", found \"22\". (occurred while parsing \"TcpConfigInput\")"}]})j",
         "Failed to parse \"Int\": Expected input type \"Int\", found \"22\". (occurred while "
         "parsing \"TcpConfigInput\")."},
        {R"j({"errors": [{"message": "The hub said \"Stop.\"", "extensions": {"code": "CONFLICT"}}]})j",
         "The hub said \"Stop.\" (CONFLICT)"},
        {R"j({"errors": [{"message": "Projects is off. Set it on in Settings!"}]})j",
         "Projects is off. Set it on in Settings!"},
        {R"j({"errors": [{"extensions": {"code": "FORBIDDEN"}}]})j",
         "The hub refused the request. (FORBIDDEN)"},
        {R"j({"data": {"devices": []}})j", std::nullopt},
        {R"j({"errors": []})j", std::nullopt},
    };
    for (const Case& c : cases) {
        auto answer = json::parse(c.answer);
        ASSERT_TRUE(answer) << c.answer;
        EXPECT_EQ(first_error(*answer), c.text) << c.answer;
    }
}

// A plain HTTP server of this user on 127.0.0.1: a GraphQL answer to a POST,
// an error to anything else (a TLS greeting among them); it keeps what it
// was sent.
class OwnListener {
  public:
    OwnListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                char chunk[65536];
                const ssize_t n = ::read(c, chunk, sizeof chunk);
                if (n > 0) {
                    const std::string got(chunk, static_cast<std::size_t>(n));
                    {
                        std::lock_guard hold(lock_);
                        received_ += got;
                    }
                    constexpr std::string_view body = R"({"data":{"ok":true}})";
                    const std::string answer =
                        got.starts_with("POST ")
                            ? fmt::format(
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  body.size(), body)
                            : std::string(
                                  "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
                    [[maybe_unused]] auto said =
                        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
                ::close(c);
            }
        });
    }
    ~OwnListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string received() {
        std::lock_guard hold(lock_);
        return received_;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string received_;
};

enum class Holder { self, nobody, gone };

// A listener of another user on the hub's loopback port is sent neither the
// token nor the request: at the http address nothing at all, at the https
// one no plain-HTTP probe and no hint to use http. This user's own listener
// is sent both, and offered at its http address.
TEST(LoopbackHub, SendsAnotherUsersListenerNothingAndOffersOnlyOurOwnPlainHttp) {
    struct Case {
        Holder holder;
        const char* scheme;
        // "" when the request is answered; what the failure says, where
        // PORT stands for the port.
        std::string_view failure;
        bool offered;  // the http address is offered
        bool reached;  // the token reached the listener
    } cases[] = {
        {Holder::self, "http", "", false, true},
        {Holder::self, "https",
         "The hub at 127.0.0.1:PORT answers over plain HTTP. Use http://127.0.0.1:PORT.", true,
         false},
        {Holder::nobody, "http",
         "Another program holds the hub's port: it runs as another user of this computer, so "
         "pelko sends it nothing.",
         false, false},
        {Holder::nobody, "https", "the hub https://127.0.0.1:PORT cannot be reached: the TLS",
         false, false},
        {Holder::gone, "http",
         "the hub http://127.0.0.1:PORT cannot be reached: nothing answers at port PORT", false,
         false},
    };
    for (const Case& c : cases) {
        constexpr const char* holders[] = {"ours", "nobody's", "none"};
        SCOPED_TRACE(fmt::format("{} at {}", holders[static_cast<int>(c.holder)], c.scheme));
        if (c.holder == Holder::nobody && ::getuid() != 0) {
            continue;  // only root runs a listener as nobody
        }
        std::unique_ptr<OwnListener> own;
        std::unique_ptr<pelko::testing::OtherUsersListener> other;
        if (c.holder == Holder::nobody) {
            other = std::make_unique<pelko::testing::OtherUsersListener>();
        } else {
            own = std::make_unique<OwnListener>();
        }
        const std::uint16_t port = own ? own->port() : other->port();
        if (c.holder == Holder::gone) {
            own.reset();  // the port of a listener just closed
        }
        ASSERT_NE(port, 0);
        auto origin = Origin::parse(fmt::format("{}://127.0.0.1:{}", c.scheme, port));
        ASSERT_TRUE(origin);
        const Client client(*origin, std::string("the-token"), Actor::user);
        auto answer = client.request("{ ok }", json::Object{});
        const std::string received = own     ? own->received()
                                     : other ? other->received()
                                             : std::string();

        if (c.failure.empty()) {
            ASSERT_TRUE(answer) << answer.error().message;
        } else {
            ASSERT_FALSE(answer);
            std::string said(c.failure);
            for (std::size_t at; (at = said.find("PORT")) != std::string::npos;) {
                said.replace(at, 4, std::to_string(port));
            }
            EXPECT_TRUE(answer.error().message.starts_with(said)) << answer.error().message;
        }
        EXPECT_EQ(client.plain_http().has_value(), c.offered);
        EXPECT_EQ(received.find("Bearer the-token") != std::string::npos, c.reached) << received;
        if (other) {
            // Not even the plain-HTTP probe, nor any request at the http
            // address; a TLS greeting is all an https address sends.
            EXPECT_EQ(received.find("HTTP/1.1"), std::string::npos) << received;
            if (std::string_view(c.scheme) == "http") {
                EXPECT_EQ(received, "");
            }
        }
    }
}

}  // namespace
}  // namespace cli::hub
