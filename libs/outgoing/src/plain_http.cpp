// The plain-HTTP probe: a TLS greeting made by OpenSSL in memory, sent over
// a socket of our own so that the first bytes of the answer can be read as
// they came.

#include "outgoing/plain_http.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

namespace outgoing::plain_http {
namespace {

using Clock = std::chrono::steady_clock;

// One exchange on loopback: the connect, the send and the first bytes.
constexpr auto exchange_limit = std::chrono::milliseconds(1500);
// Enough of an answer to tell a TLS record from "HTTP/1.1".
constexpr std::size_t enough = 8;

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Waits for `events` on the socket until the deadline.
bool ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The first bytes answered to `request`, or none when nothing took the
// connection.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request) {
    const auto deadline = Clock::now() + exchange_limit;
    Socket s{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        return std::nullopt;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS || !ready(s.fd, POLLOUT, deadline)) {
            return std::nullopt;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            return std::nullopt;
        }
    }
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(s.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!ready(s.fd, POLLOUT, deadline)) {
                return std::string();
            }
        } else {
            return std::string();
        }
    }
    std::string first;
    char chunk[64];
    while (first.size() < enough) {
        const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            first.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!ready(s.fd, POLLIN, deadline)) {
                break;
            }
        } else {
            break;  // closed, or reset
        }
    }
    return first;
}

// The bytes a TLS client opens with, as this system's OpenSSL writes them.
std::string client_hello() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    if (!context) {
        return {};
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        return {};
    }
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    // With nothing to read, the handshake stops after writing its greeting.
    SSL_do_handshake(ssl.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::optional<std::uint16_t> https_loopback_port(std::string_view origin) {
    constexpr std::string_view prefix = "https://127.0.0.1";
    if (!origin.starts_with(prefix)) {
        return std::nullopt;
    }
    auto rest = origin.substr(prefix.size());
    if (rest.empty()) {
        return 443;
    }
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

Answer read_answer(std::string_view first) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(first[i]); };
    // A record's content type (change cipher spec, alert, handshake or
    // data), then the major version 3 that every TLS version writes.
    if (first.size() >= 2 && byte(0) >= 0x14 && byte(0) <= 0x17 && byte(1) == 0x03) {
        return Answer::Tls;
    }
    if (first.size() >= 6 && first.starts_with("HTTP/") && first[5] >= '0' && first[5] <= '9') {
        return Answer::Http;
    }
    return Answer::Other;
}

bool answers_plain_http(std::uint16_t port) {
    const auto hello = client_hello();
    if (hello.empty()) {
        return false;
    }
    const auto first = exchange(port, hello);
    if (!first) {
        return false;
    }
    switch (read_answer(*first)) {
        case Answer::Tls:
            return false;
        case Answer::Http:
            // Some servers answer a greeting they cannot read with an
            // HTTP error.
            return true;
        case Answer::Other:
            break;
    }
    // Others close without a word; a server that answered something else
    // is neither.
    if (!first->empty()) {
        return false;
    }
    const auto request = fmt::format(
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    const auto answer = exchange(port, request);
    return answer && read_answer(*answer) == Answer::Http;
}

bool answers_tls(std::uint16_t port) {
    const auto hello = client_hello();
    if (hello.empty()) {
        return false;
    }
    const auto first = exchange(port, hello);
    return first && read_answer(*first) == Answer::Tls;
}

}  // namespace outgoing::plain_http
