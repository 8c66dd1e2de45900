#pragma once

// Web sites for the tab tests on 127.0.0.1: self-signed certificates, or
// ones of a test authority, made in memory, and a server that answers every
// request with a small page (or a body of the test's), or a redirect, over
// TLS or plain HTTP, its length announced or not, and counts the requests
// it read, by the path they asked for and the cookies they carried too, and
// the connections still open.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

namespace detail {

inline void extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
}

inline Certificate named(const char* common_name, long serial) {
    Certificate c;
    c.key.reset(EVP_EC_gen("P-256"));
    c.cert.reset(X509_new());
    X509_set_version(c.cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(c.cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c.cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_pubkey(c.cert.get(), c.key.get());
    return c;
}

}  // namespace detail

// A certificate authority of the test's own, for a trust store made of it.
inline Certificate authority() {
    Certificate c = detail::named("pelko test authority", 1);
    X509_set_issuer_name(c.cert.get(), X509_get_subject_name(c.cert.get()));
    detail::extend(c.cert.get(), c.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    detail::extend(c.cert.get(), c.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    detail::extend(c.cert.get(), c.cert.get(), NID_subject_key_identifier, "hash");
    X509_sign(c.cert.get(), c.key.get(), EVP_sha256());
    return c;
}

// A server certificate for the address 127.0.0.1 that the authority signed.
inline Certificate issued_by(const Certificate& ca, long serial = 2) {
    Certificate c = detail::named("127.0.0.1", serial);
    X509_set_issuer_name(c.cert.get(), X509_get_subject_name(ca.cert.get()));
    detail::extend(c.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    detail::extend(c.cert.get(), ca.cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    detail::extend(c.cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
    detail::extend(c.cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
    X509_sign(c.cert.get(), ca.key.get(), EVP_sha256());
    return c;
}

inline bool write_pem(const Certificate& c, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool written = PEM_write_X509(f, c.cert.get()) == 1;
    return std::fclose(f) == 0 && written;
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

inline constexpr const char* device_page =
    "<html><head><title>device</title></head><body>device</body></html>";

// Answers each request with a page (by default one titled "device"); over
// TLS when given a certificate, which can be changed for later connections,
// or from a given connection on. WebSocket upgrades are answered alike, and
// counted apart; requests are counted under each certificate too.
class Site {
  public:
    explicit Site(const Certificate* tls = nullptr, std::string body = device_page)
        : body_(std::move(body)) {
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
        release();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : connections_) {
            t.join();
        }
        ::close(fd_);
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
        if (later_ != nullptr) {
            SSL_CTX_free(later_);
        }
    }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }
    // The requests whose target begins with the prefix.
    int requests_to(const std::string& prefix) {
        std::lock_guard guard(ctx_lock_);
        int n = 0;
        for (const auto& target : targets_) {
            n += target.starts_with(prefix) ? 1 : 0;
        }
        return n;
    }
    // The requests whose Cookie header holds the text (lower case).
    int requests_carrying(const std::string& text) {
        std::lock_guard guard(ctx_lock_);
        int n = 0;
        for (const auto& cookies : cookies_) {
            n += cookies.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    int open_connections() const { return open_.load(); }
    // How long a connection may stay idle, for connections from now on.
    void idle_for(int seconds) { idle_.store(seconds); }
    int upgrades() const { return upgrades_.load(); }
    // Connections from now on get this certificate.
    void present(const Certificate& tls) {
        std::lock_guard guard(ctx_lock_);
        SSL_CTX_use_certificate(ctx_, tls.cert.get());
        SSL_CTX_use_PrivateKey(ctx_, tls.key.get());
    }
    int connections() const { return accepted_.load(); }
    // The connections from the `from`-th on (0 is the first) get this
    // certificate; set before any arrives.
    void present_from(int from, const Certificate& tls) {
        std::lock_guard guard(ctx_lock_);
        later_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(later_, tls.cert.get());
        SSL_CTX_use_PrivateKey(later_, tls.key.get());
        later_from_ = from;
    }
    // The requests read over connections that presented this certificate.
    int requests_under(const Certificate& tls) {
        std::lock_guard guard(ctx_lock_);
        const auto it = under_.find(digest_of(tls.cert.get()));
        return it == under_.end() ? 0 : it->second;
    }
    // The application protocols the site speaks (ALPN), most wanted first:
    // it picks the first of them the client offered, or none; set before
    // any connection arrives. What the clients offered is kept.
    void speaks(std::vector<std::string> protocols) {
        std::lock_guard guard(ctx_lock_);
        speaks_ = std::move(protocols);
        SSL_CTX_set_alpn_select_cb(ctx_, choose, this);
    }
    std::vector<std::string> offered() {
        std::lock_guard guard(ctx_lock_);
        return offered_;
    }
    // Answers from now on send the body in chunks, its length unannounced.
    void unannounced() { announce_ = false; }
    // A request for the target (lower case, as the requests are counted)
    // is answered from now on with a redirect to the location.
    void redirect(const std::string& target, const std::string& location) {
        std::lock_guard guard(ctx_lock_);
        redirects_[target] = location;
    }

    // A request for the target (lower case) is answered, from now on, only
    // once `release` is called.
    void hold(const std::string& target) {
        std::lock_guard guard(ctx_lock_);
        held_ = target;
    }
    void release() {
        {
            std::lock_guard guard(ctx_lock_);
            held_.reset();
        }
        released_.notify_all();
    }

  private:
    static int choose(SSL*, const unsigned char** out, unsigned char* out_size,
                      const unsigned char* in, unsigned in_size, void* arg) {
        auto* site = static_cast<Site*>(arg);
        std::lock_guard guard(site->ctx_lock_);
        std::string offer;
        for (unsigned at = 0; at < in_size && at + 1 + in[at] <= in_size; at += 1 + in[at]) {
            offer += (offer.empty() ? "" : ",") +
                     std::string(reinterpret_cast<const char*>(in + at + 1), in[at]);
        }
        site->offered_.push_back(offer);
        for (const auto& p : site->speaks_) {
            for (unsigned at = 0; at < in_size && at + 1 + in[at] <= in_size; at += 1 + in[at]) {
                if (std::string_view(reinterpret_cast<const char*>(in + at + 1), in[at]) == p) {
                    *out = in + at + 1;
                    *out_size = in[at];
                    return SSL_TLSEXT_ERR_OK;
                }
            }
        }
        return SSL_TLSEXT_ERR_NOACK;
    }
    void accept_loop() {
        hold_sigpipe();
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return;
            }
            const int index = accepted_++;
            connections_.emplace_back([this, c, index] { serve(c, index); });
        }
    }
    void serve(int c, int index) {
        hold_sigpipe();
        ++open_;
        struct Closed {
            std::atomic<int>& open;
            ~Closed() { --open; }
        } closed{open_};
        timeval tv{idle_.load(), 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = nullptr;
        std::string presented;
        if (ctx_ != nullptr) {
            {
                std::lock_guard guard(ctx_lock_);
                ssl = SSL_new(later_ != nullptr && index >= later_from_ ? later_ : ctx_);
            }
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(c);
                return;
            }
            presented = digest_of(SSL_get_certificate(ssl));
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
                std::string head = in.substr(0, end);
                in.erase(0, end + 4);
                for (char& ch : head) {
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
                ++requests_;
                std::string target;
                {
                    std::lock_guard guard(ctx_lock_);
                    const auto space = head.find(' ');
                    targets_.push_back(
                        space == std::string::npos
                            ? std::string()
                            : head.substr(space + 1, head.find(' ', space + 1) - space - 1));
                    const auto cookie = head.find("\r\ncookie:");
                    cookies_.push_back(
                        cookie == std::string::npos
                            ? std::string()
                            : head.substr(cookie + 9, head.find("\r\n", cookie + 2) - cookie - 9));
                    if (!presented.empty()) {
                        ++under_[presented];
                    }
                    target = targets_.back();
                }
                if (head.find("\r\nupgrade: websocket") != std::string::npos) {
                    ++upgrades_;
                }
                std::optional<std::string> moved;
                {
                    std::unique_lock guard(ctx_lock_);
                    released_.wait(guard, [&] { return held_ != target; });
                    const auto found = redirects_.find(target);
                    if (found != redirects_.end()) {
                        moved = found->second;
                    }
                }
                const std::string reply =
                    moved ? fmt::format(
                                "HTTP/1.1 302 Found\r\nLocation: {}\r\n"
                                "Content-Length: 0\r\n\r\n",
                                *moved)
                    : announce_.load()
                        ? fmt::format(
                              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                              "Content-Length: {}\r\n\r\n{}",
                              body_.size(), body_)
                        : fmt::format(
                              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                              body_.size(), body_);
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

    std::string body_;
    std::mutex ctx_lock_;
    SSL_CTX* ctx_ = nullptr;
    SSL_CTX* later_ = nullptr;
    int later_from_ = 0;
    std::map<std::string, int> under_;
    std::vector<std::string> targets_;              // lower-cased, as the heads are
    std::vector<std::string> cookies_;              // each request's Cookie header, or nothing
    std::map<std::string, std::string> redirects_;  // by target
    std::optional<std::string> held_;               // a target answered once released
    std::condition_variable released_;
    std::vector<std::string> speaks_, offered_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0}, accepted_{0}, upgrades_{0}, open_{0};
    std::atomic<bool> announce_{true};
    std::atomic<int> idle_{5};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

}  // namespace pelko_test
