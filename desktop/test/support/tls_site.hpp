#pragma once

// Web sites for the tab tests on 127.0.0.1: self-signed certificates made
// in memory, and a server that answers every request with a small page
// over TLS or plain HTTP and counts the requests it read.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelko_test {

struct Certificate {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

// A self-signed certificate for 127.0.0.1, valid from `from` to `to`
// seconds from now.
inline Certificate self_signed(long from = -60, long to = 3600) {
    Certificate c;
    c.key.reset(EVP_EC_gen("P-256"));
    c.cert.reset(X509_new());
    X509_set_version(c.cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(c.cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(c.cert.get()), to);
    X509_NAME* name = X509_get_subject_name(c.cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(c.cert.get(), name);
    X509_set_pubkey(c.cert.get(), c.key.get());
    X509_sign(c.cert.get(), c.key.get(), EVP_sha256());
    return c;
}

// The certificate's SHA-256 fingerprint as OpenSSL computes it, 64
// lower-case digits.
inline std::string digest_of(X509* cert) {
    unsigned char md[32];
    unsigned int size = 0;
    X509_digest(cert, EVP_sha256(), md, &size);
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += fmt::format("{:02x}", md[i]);
    }
    return out;
}

inline void hold_sigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Answers each request with a page titled "device"; over TLS when given a
// certificate.
class Site {
  public:
    explicit Site(const Certificate* tls = nullptr) {
        if (tls != nullptr) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx_, tls->cert.get());
            SSL_CTX_use_PrivateKey(ctx_, tls->key.get());
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Site() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : connections_) {
            t.join();
        }
        ::close(fd_);
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
    }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }
    int connections() const { return accepted_.load(); }

  private:
    void accept_loop() {
        hold_sigpipe();
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return;
            }
            ++accepted_;
            connections_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        hold_sigpipe();
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(c);
                return;
            }
        }
        auto read = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : ::read(c, b, n); };
        auto write = [&](const char* b, int n) {
            return ssl ? SSL_write(ssl, b, n) : ::write(c, b, n);
        };
        std::string in;
        char buffer[4096];
        for (;;) {
            const auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                in.erase(0, end + 4);
                ++requests_;
                const std::string body =
                    "<html><head><title>device</title></head><body>device</body></html>";
                const std::string reply = fmt::format(
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                    body.size(), body);
                if (write(reply.data(), static_cast<int>(reply.size())) <= 0) {
                    break;
                }
                continue;
            }
            const auto n = read(buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            in.append(buffer, static_cast<std::size_t>(n));
        }
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        ::close(c);
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0}, accepted_{0};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

}  // namespace pelko_test
