// The plain-HTTP probe against servers on 127.0.0.1: real TLS, plain HTTP
// that waits for a whole request, plain HTTP that answers a TLS greeting
// with an error, one that closes on a greeting as the hub's plain listener
// does, one that speaks neither, and a port nobody holds.

#include "outgoing/plain_http.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../support/tls_site.hpp"

namespace {

namespace plain_http = outgoing::plain_http;

TEST(PlainHttp, TakesOnlyHttpsOriginsOfThisComputersLoopback) {
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"https://127.0.0.1:8443", 8443},          {"https://127.0.0.1", 443},
        {"https://127.0.0.1:65535", 65535},        {"https://127.0.0.1:0", std::nullopt},
        {"https://127.0.0.1:65536", std::nullopt}, {"https://127.0.0.1:", std::nullopt},
        {"https://127.0.0.1:84x3", std::nullopt},  {"https://127.0.0.10:8443", std::nullopt},
        {"https://127.0.0.1:8443/", std::nullopt}, {"http://127.0.0.1:8443", std::nullopt},
        {"https://localhost:8443", std::nullopt},  {"https://hub.example.com", std::nullopt},
    };
    for (const auto& [origin, port] : cases) {
        EXPECT_EQ(plain_http::https_loopback_port(origin), port) << origin;
    }
}

TEST(PlainHttp, ReadsTheFirstBytesAsTlsHttpOrNeither) {
    using plain_http::Answer;
    // The rows with an explicit length need it where the literal holds a NUL: a view made from the
    // bare literal would end there, after 3 of the 5 bytes. Text counts as HTTP only when
    // something follows "HTTP/", and a complete line is not needed.
    const std::pair<std::string_view, Answer> cases[] = {
        {std::string_view("\x16\x03\x03\x00\x7a", 5), Answer::Tls},
        {std::string_view("\x15\x03\x01\x00\x02", 5), Answer::Tls},
        {"HTTP/1.1 400 Bad Request\r\n", Answer::Http},
        {"HTTP/1.0 200 OK", Answer::Http},
        {"HTTP/", Answer::Other},
        {"HTTPS/1.1", Answer::Other},
        {"SSH-2.0-OpenSSH_9.2", Answer::Other},
        {std::string_view("\x16\x02", 2), Answer::Other},
        {"", Answer::Other},
    };
    for (const auto& [first, answer] : cases) {
        EXPECT_EQ(plain_http::read_answer(first), answer) << first;
    }
}

// A listener on 127.0.0.1 that hands each connection to `serve` and
// closes it after.
class Listener {
  public:
    // Port 0, left by the zeroed address, lets the kernel pick a free port, which getsockname then
    // reads back. The socket listens before the constructor returns, so a client may connect at
    // once and wait in the backlog even if the thread has not yet reached accept.
    explicit Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when `serve_`, `fd_` and `port_` are set, since the thread reads members
        // through `this`.
        thread_ = std::thread([this] {
            // Writing to a peer that has hung up raises SIGPIPE, whose default action would end
            // the whole test process.
            pelko_test::hold_sigpipe();
            // Connections are served one after another, and a negative result from accept is what
            // ends the thread.
            for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                serve_(c);
                ::close(c);
            }
        });
    }
    // The shutdown makes the blocked accept return, which closing the descriptor would not
    // reliably do. The close waits for the join, so the number cannot be reused while the thread
    // still accepts on it.
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// What the connection opens with (a read of up to 4 KiB).
std::string opening(int c) {
    // A silent client holds the thread for five seconds at most; without the limit the join in the
    // destructor could wait forever.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    const ssize_t n = ::read(c, buffer, sizeof buffer);
    // End of stream and a timeout both come back as an empty string, which no caller takes for a
    // request.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The result is dropped because the client may already have gone, which these servers accept.
void say(int c, std::string_view text) {
    [[maybe_unused]] auto n = ::write(c, text.data(), text.size());
}

TEST(PlainHttp, TellsAPortThatAnswersInPlainHttpFromTheRest) {
    const auto certificate = pelko_test::self_signed();
    pelko_test::Site tls(&certificate);
    pelko_test::Site waits_for_a_request;
    // The greeting is read before the reply: closing a socket with unread input can reset the
    // connection and lose the answer on its way.
    Listener answers_anything([](int c) {
        opening(c);
        say(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    });
    Listener closes_on_a_greeting([](int c) {
        // Anything but a GET is met with a silent close, so only a connection that opens with a
        // plain request can show this server to speak HTTP.
        if (const auto first = opening(c); first.starts_with("GET ")) {
            say(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    Listener speaks_neither([](int c) {
        say(c, "SSH-2.0-OpenSSH_9.2\r\n");
        opening(c);
    });
    Listener closes_always([](int) {});
    // The inner block destroys its listener, so this number was free a moment ago and now has no
    // listener behind it.
    std::uint16_t unheld = 0;
    {
        Listener gone([](int) {});
        unheld = gone.port();
    }
    const std::pair<const char*, std::pair<std::uint16_t, bool>> cases[] = {
        {"TLS", {tls.port(), false}},
        {"plain HTTP waiting for a whole request", {waits_for_a_request.port(), true}},
        {"plain HTTP answering the greeting", {answers_anything.port(), true}},
        {"plain HTTP closing on the greeting", {closes_on_a_greeting.port(), true}},
        {"neither", {speaks_neither.port(), false}},
        {"closes every connection", {closes_always.port(), false}},
        {"nobody", {unheld, false}},
    };
    for (const auto& [name, server] : cases) {
        EXPECT_EQ(plain_http::answers_plain_http(server.first), server.second) << name;
    }
    EXPECT_EQ(tls.requests(), 0) << "a TLS hub is sent no request";
}

}  // namespace
