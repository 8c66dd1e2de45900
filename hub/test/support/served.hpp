#pragma once

// What the tests of the serving program share: a blocking loopback
// connection to its listener, what it sends and answers over one, the
// certificate it serves TLS with and a client of it, and the message of one
// of its process-log lines.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace hub::test_support {

// A TCP connection to 127.0.0.1:port whose reads give up after 10 s; -1
// when it cannot be made. From 127.0.0.1 + `from` when that is not 0 (a
// client of an address of its own).
inline int connect_to(int port, std::uint32_t from = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK + from);
    if ((from != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A self-signed certificate and its key for 127.0.0.1, made once.
inline const std::pair<std::string, std::string>& tls_pair() {
    static const std::pair<std::string, std::string> files = [] {
        const std::string base =
            ::testing::TempDir() + "pelko-serve-tls-" + std::to_string(::getpid());
        const std::string cert = base + ".crt";
        const std::string key = base + ".key";
        const std::string made =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-days 2 -subj /CN=127.0.0.1 -keyout " +
            key + " -out " + cert + " 2>/dev/null";
        EXPECT_EQ(std::system(made.c_str()), 0);
        return std::pair{cert, key};
    }();
    return files;
}

// A TLS client that takes the hub's self-signed certificate.
inline SSL_CTX* client_tls() {
    static SSL_CTX* context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return context;
}

// What the connection gives until an answer is whole (or it ends, or its
// reads give up).
inline std::string read_answer(int fd) {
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

// Whether all of `bytes` went out at once.
inline bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// The message of a process-log line; empty for any other line.
inline std::string message_of(const std::string& line) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
        return {};
    }
    const auto* fields = v.as_object().if_contains("fields");
    if (fields == nullptr || !fields->is_object()) {
        return {};
    }
    const auto* m = fields->as_object().if_contains("message");
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace hub::test_support
