// The engine's TLS leg of a judged connection: the gate's certificate, the
// handshake paused at the engine's hello (its offered protocols go on to
// the site), and a relay of two non-blocking OpenSSL sessions.

#include "web_view/engine_tls.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <utility>

#include "web_view/detail/ready_by.hpp"

namespace pelko_desktop::web_view {
namespace {

using Clock = std::chrono::steady_clock;

// The gate's certificate lasts longer than any run of the desktop; a
// context accepts it for its hosts whatever its dates say.
constexpr long identity_validity_seconds = 398L * 24 * 3600;
constexpr long identity_backdating_seconds = 3600;
constexpr std::size_t record = 16 * 1024;

// What an SSL operation that could not go on waits for: POLLIN, POLLOUT,
// or 0 when it failed.
short wanted(int why) {
    if (why == SSL_ERROR_WANT_READ) {
        return POLLIN;
    }
    if (why == SSL_ERROR_WANT_WRITE) {
        return POLLOUT;
    }
    return 0;
}

enum class Handshake { Done, Hello, Failed };

Handshake drive(SSL* ssl, int fd, Clock::time_point deadline) {
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl);
        if (rc == 1) {
            return Handshake::Done;
        }
        const int why = SSL_get_error(ssl, rc);
        if (why == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
            return Handshake::Hello;
        }
        const short events = wanted(why);
        if (events == 0 || !detail::ready_by(fd, events, deadline)) {
            return Handshake::Failed;
        }
    }
}

// One way through the relay: what `from` decrypted, held until `to` has
// taken all of it.
struct Direction {
    SSL* from;
    SSL* to;
    std::array<char, record> buffer{};
    std::size_t held = 0, sent = 0;
    bool ended = false;
    short from_wants = 0, to_wants = 0;
};

enum class Step { Moved, Waits, Ended, Failed };

Step step(Direction& d) {
    d.from_wants = d.to_wants = 0;
    if (d.ended) {
        return Step::Ended;
    }
    ERR_clear_error();
    if (d.sent < d.held) {
        const int n = SSL_write(d.to, d.buffer.data() + d.sent, static_cast<int>(d.held - d.sent));
        if (n > 0) {
            d.sent += static_cast<std::size_t>(n);
            if (d.sent == d.held) {
                d.held = d.sent = 0;
            }
            return Step::Moved;
        }
        d.to_wants = wanted(SSL_get_error(d.to, n));
        return d.to_wants != 0 ? Step::Waits : Step::Failed;
    }
    const int n = SSL_read(d.from, d.buffer.data(), static_cast<int>(d.buffer.size()));
    if (n > 0) {
        d.held = static_cast<std::size_t>(n);
        d.sent = 0;
        return Step::Moved;
    }
    const int why = SSL_get_error(d.from, n);
    if (why == SSL_ERROR_ZERO_RETURN) {
        // A clean end passes on as one; an end without it (a cut) ends the
        // relay, so that the other side sees a cut too.
        ERR_clear_error();
        SSL_shutdown(d.to);
        d.ended = true;
        return Step::Ended;
    }
    d.from_wants = wanted(why);
    return d.from_wants != 0 ? Step::Waits : Step::Failed;
}

}  // namespace

std::shared_ptr<const Identity> Identity::make() {
    std::shared_ptr<Identity> made(new Identity);
    made->key_ = EVP_EC_gen("P-256");
    made->certificate_ = X509_new();
    X509* c = made->certificate_;
    unsigned char serial[16];
    if (made->key_ == nullptr || c == nullptr || RAND_bytes(serial, sizeof serial) != 1) {
        return nullptr;
    }
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool numbered =
        number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c)) != nullptr;
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(c);
    if (!numbered || X509_set_version(c, 2) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(c), -identity_backdating_seconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(c), identity_validity_seconds) == nullptr ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Pelko desktop gate"), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(c, name) != 1 || X509_set_pubkey(c, made->key_) != 1 ||
        X509_sign(c, made->key_, EVP_sha256()) <= 0) {
        return nullptr;
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509(c, &der);
    if (size <= 0) {
        return nullptr;
    }
    made->der_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return made;
}

Identity::~Identity() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

namespace {

// What the engine's hello offered and what the gate chose of it.
struct Hello {
    bool heard = false;
    std::string offered, chosen;
};

// The first call reads the offered protocols and pauses the handshake; the
// second, once the site's connection is judged, lets it go on.
int on_hello(SSL* ssl, int* alert, void* arg) {
    auto* held = static_cast<Hello*>(arg);
    if (held->heard) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    const unsigned char* extension = nullptr;
    std::size_t size = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation,
                                  &extension, &size) == 1) {
        // Two bytes of length, then the list.
        if (size < 2 || static_cast<std::size_t>(extension[0] << 8 | extension[1]) != size - 2) {
            *alert = SSL_AD_DECODE_ERROR;
            return SSL_CLIENT_HELLO_ERROR;
        }
        held->offered.assign(reinterpret_cast<const char*>(extension + 2), size - 2);
    }
    held->heard = true;
    return SSL_CLIENT_HELLO_RETRY;
}

// The protocol the site chose, when the engine offered it.
int on_protocols(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                 unsigned in_size, void* arg) {
    const auto& chosen = static_cast<Hello*>(arg)->chosen;
    for (unsigned at = 0; !chosen.empty() && at < in_size;) {
        const unsigned size = in[at];
        if (at + 1 + size > in_size) {
            break;
        }
        if (std::string_view(reinterpret_cast<const char*>(in + at + 1), size) == chosen) {
            *out = in + at + 1;
            *out_size = static_cast<unsigned char>(size);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + size;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

struct EngineSession::Held {
    std::shared_ptr<const Identity> identity;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
    int fd = -1;  // the gate's connection's, not the session's to close
    Hello hello;
};

EngineSession::EngineSession(std::unique_ptr<Held> held) : held_(std::move(held)) {}
EngineSession::EngineSession(EngineSession&&) noexcept = default;
EngineSession::~EngineSession() = default;

std::optional<EngineSession> EngineSession::greet(int fd, std::shared_ptr<const Identity> identity,
                                                  Deadline deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (identity == nullptr || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    auto held = std::make_unique<Held>();
    held->identity = std::move(identity);
    held->fd = fd;
    held->context.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* context = held->context.get();
    // Nothing is resumed: every connection is judged and handshaken anew.
    if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context, held->identity->certificate_) != 1 ||
        SSL_CTX_use_PrivateKey(context, held->identity->key_) != 1) {
        return std::nullopt;
    }
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_client_hello_cb(context, on_hello, &held->hello);
    SSL_CTX_set_alpn_select_cb(context, on_protocols, &held->hello);
    held->ssl.reset(SSL_new(context));
    SSL* ssl = held->ssl.get();
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        return std::nullopt;
    }
    SSL_set_accept_state(ssl);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (drive(ssl, fd, deadline) != Handshake::Hello) {
        return std::nullopt;
    }
    return EngineSession(std::move(held));
}

const std::string& EngineSession::offered() const {
    return held_->hello.offered;
}

bool EngineSession::finish(const std::string& protocol, Deadline deadline) {
    held_->hello.chosen = protocol;
    return drive(held_->ssl.get(), held_->fd, deadline) == Handshake::Done;
}

void EngineSession::relay(SiteConnection& site) {
    SSL* engine = held_->ssl.get();
    Direction up{engine, site.ssl()}, down{site.ssl(), engine};
    for (;;) {
        const Step a = step(up);
        const Step b = step(down);
        if (a == Step::Failed || b == Step::Failed || (up.ended && down.ended)) {
            return;
        }
        if (a == Step::Moved || b == Step::Moved) {
            continue;
        }
        pollfd p[2] = {{held_->fd, static_cast<short>(up.from_wants | down.to_wants), 0},
                       {site.fd(), static_cast<short>(up.to_wants | down.from_wants), 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A side hung up that nothing waits to read or write: the other's
        // bytes have nowhere to go.
        for (const auto& q : p) {
            if (q.events == 0 && (q.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                return;
            }
        }
    }
}

}  // namespace pelko_desktop::web_view
