// The certificate read and the gate's site connection: name resolution, a
// non-blocking connection and an OpenSSL handshake with no certificate
// verification, bounded by one deadline.

#include "web_view/certificate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web_view/detail/no_sigpipe.hpp"

namespace pelko_desktop::web_view {
namespace {

using Clock = std::chrono::steady_clock;

// Opens a TLS connection to an origin and reports the certificate it presents. handshake does the
// work: it resolves the host, connects to the first address that answers and drives OpenSSL over a
// non-blocking socket, with poll waiting for no longer than the time left. read_leaf runs it
// without judging the chain and keeps only the fingerprint; connect_site has the chain judged and
// keeps the connection. The descriptor belongs to a Socket until the handshake succeeds, and then
// to whoever receives the Handshaken.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Never negative, because poll takes a negative timeout as no limit at all. Once the deadline has
// passed, or less than a millisecond is left, the result is 0 and poll returns at once.
int remaining_ms(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A name the TLS server-name extension may carry: dot-separated labels of
// letters, digits, "-" and "_", each 1 to 63 bytes, at most 253 in all.
bool dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            // A dot with no label before it, as in ".a" or "a..b", is refused.
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        // The count goes up only for an allowed character, and the 64th in one label fails.
        if (!ok || ++label > 63) {
            return false;
        }
    }
    // A name ending in a dot leaves the count at 0 and is refused: "a.b" passes and "a.b." does
    // not.
    return label > 0;
}

struct Target {
    sockaddr_storage address{};
    socklen_t size = 0;
};

// An IP host gives exactly one target without any lookup. A name gives the resolver's addresses in
// the resolver's order, or an empty list when the lookup fails.
std::vector<Target> targets_of(const PinnedOrigin& origin) {
    std::vector<Target> out;
    if (origin.host.kind == Host::Kind::Ip) {
        Target t;
        if (origin.host.family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&t.address);
            a->sin_family = AF_INET;
            a->sin_port = htons(origin.port);
            // The bytes are copied as they stand, so host.ip has to hold them in network order;
            // only the port is converted.
            std::memcpy(&a->sin_addr, origin.host.ip.data(), 4);
            t.size = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&t.address);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(origin.port);
            std::memcpy(&a->sin6_addr, origin.host.ip.data(), 16);
            t.size = sizeof(sockaddr_in6);
        }
        out.push_back(t);
        return out;
    }
    addrinfo hints{};
    // Without a socket type the resolver may list the same address once for each type, and it
    // would then be tried repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(origin.port);
    if (::getaddrinfo(origin.host.name.c_str(), port.c_str(), &hints, &found) != 0) {
        return out;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        Target t;
        std::memcpy(&t.address, a->ai_addr, a->ai_addrlen);
        t.size = a->ai_addrlen;
        out.push_back(t);
    }
    ::freeaddrinfo(found);
    return out;
}

// A connected non-blocking socket, Unreachable, or Timeout.
std::expected<int, Error> connect_to(const std::vector<Target>& targets, Clock::time_point until) {
    // Addresses are tried one after another against the same deadline. A refused one makes way for
    // the next, but a timeout ends the search, since no time is left for the others.
    for (const auto& t : targets) {
        const int fd = ::socket(t.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.address), t.size) == 0) {
            return fd;
        }
        if (errno != EINPROGRESS) {
            ::close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, remaining_ms(until));
        if (ready == 0) {
            ::close(fd);
            return std::unexpected(Error::Timeout);
        }
        // A socket also turns writable when its connection has failed, so SO_ERROR tells which of
        // the two happened.
        int error = 0;
        socklen_t size = sizeof error;
        if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
            return fd;
        }
        ::close(fd);
    }
    return std::unexpected(Clock::now() >= until ? Error::Timeout : Error::Unreachable);
}

// Frees the SSL object by itself but not the descriptor, which the receiver must close.
struct Handshaken {
    Site site;
    std::string protocol;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
    int fd = -1;
};

std::expected<Handshaken, Error> handshake(const PinnedOrigin& origin,
                                           std::chrono::milliseconds limit, bool judge,
                                           const std::string& protocols) {
    const auto until = Clock::now() + limit;
    std::optional<std::string> server_name;
    if (origin.host.kind == Host::Kind::Name) {
        // Checked before the lookup, so a name that cannot go into the server-name extension costs
        // no network traffic. An IP host leaves server_name empty and sends no such extension.
        if (!dns_name(origin.host.name)) {
            return std::unexpected(Error::Address);
        }
        server_name = origin.host.name;
    }
    const auto targets = targets_of(origin);
    if (targets.empty()) {
        return std::unexpected(Clock::now() >= until ? Error::Timeout : Error::Unreachable);
    }
    auto connected = connect_to(targets, until);
    if (!connected) {
        return std::unexpected(connected.error());
    }
    // From here on, an early return closes the descriptor through this object.
    Socket socket{*connected};
    detail::NoSigpipe no_sigpipe;

    // A new configuration each time: nothing is resumed. No verification of
    // the chain; the handshake's signatures are checked by the protocol.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1) {
        return std::unexpected(Error::Handshake);
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    // Judged, the chain is checked against the default store (the handshake
    // goes on either way) and the result read afterwards.
    if (judge && SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        return std::unexpected(Error::Handshake);
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    // SSL_set_fd does not hand over the descriptor: freeing the SSL object leaves it open, so it
    // is closed separately.
    if (!ssl || SSL_set_fd(ssl.get(), socket.fd) != 1) {
        return std::unexpected(Error::Handshake);
    }
    // Writes may be taken in parts and retried from another place: the
    // gate's relay moves what one side gave as the other can take it.
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (judge) {
        // The expected name or IP becomes part of the verification, so a valid chain issued for
        // another host is not trusted. If it cannot be set, the handshake is given up, as the
        // result would say nothing about the host.
        bool named = false;
        if (origin.host.kind == Host::Kind::Name) {
            named = SSL_set1_host(ssl.get(), origin.host.name.c_str()) == 1;
        } else {
            named = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl.get()), origin.host.ip.data(),
                                              origin.host.family == AF_INET ? 4 : 16) == 1;
        }
        if (!named) {
            return std::unexpected(Error::Handshake);
        }
    }
    if (server_name && SSL_set_tlsext_host_name(ssl.get(), server_name->c_str()) != 1) {
        return std::unexpected(Error::Handshake);
    }
    // SSL_set_alpn_protos answers 0 on success.
    if (!protocols.empty() &&
        SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(protocols.data()),
                            static_cast<unsigned>(protocols.size())) != 0) {
        return std::unexpected(Error::Handshake);
    }
    // On a non-blocking socket SSL_connect stops whenever it needs to read or write. Each round
    // waits for the direction it asked for and calls it again, with the timeout worked out anew.
    for (;;) {
        const int rc = SSL_connect(ssl.get());
        if (rc == 1) {
            break;
        }
        const int why = SSL_get_error(ssl.get(), rc);
        short events = 0;
        if (why == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (why == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            return std::unexpected(Error::Handshake);
        }
        pollfd p{socket.fd, events, 0};
        const int ready = ::poll(&p, 1, remaining_ms(until));
        if (ready == 0) {
            return std::unexpected(Error::Timeout);
        }
        // An interrupted poll is no failure: the loop calls SSL_connect again, which reports what
        // it still waits for.
        if (ready < 0 && errno != EINTR) {
            return std::unexpected(Error::Handshake);
        }
    }
    // The certificate is borrowed from the SSL object and must not be freed here.
    X509* leaf = SSL_get0_peer_certificate(ssl.get());
    if (leaf == nullptr) {
        return std::unexpected(Error::NoCertificate);
    }
    // Given a null pointer, i2d_X509 allocates the buffer itself. Both the fingerprint and the
    // stored text are made from it before it is freed.
    unsigned char* der = nullptr;
    const int size = i2d_X509(leaf, &der);
    if (size <= 0) {
        return std::unexpected(Error::NoCertificate);
    }
    Handshaken done;
    done.site =
        Site{Fingerprint::of_certificate(std::string_view(reinterpret_cast<char*>(der), size)),
             std::string(reinterpret_cast<char*>(der), size), false};
    OPENSSL_free(der);
    // Stays false when the chain was not judged. OpenSSL also reports X509_V_OK when the peer sent
    // no certificate, which the test for a leaf above has already ruled out.
    done.site.trusted = judge && SSL_get_verify_result(ssl.get()) == X509_V_OK;
    // The chosen protocol points into the SSL object and has no terminating zero, so it is copied
    // by its length.
    const unsigned char* chosen = nullptr;
    unsigned chosen_size = 0;
    SSL_get0_alpn_selected(ssl.get(), &chosen, &chosen_size);
    if (chosen != nullptr) {
        done.protocol.assign(reinterpret_cast<const char*>(chosen), chosen_size);
    }
    // The SSL object holds its own reference to the configuration and so outlives the local
    // context.
    done.ssl = std::move(ssl);
    // Leaving -1 behind keeps the Socket's destructor from closing the descriptor that is handed
    // on.
    done.fd = std::exchange(socket.fd, -1);
    return done;
}

}  // namespace

std::expected<Fingerprint, Error> read_leaf(const PinnedOrigin& origin,
                                            std::chrono::milliseconds limit) {
    auto read = handshake(origin, limit, false, {});
    if (!read) {
        return std::unexpected(read.error());
    }
    read->ssl.reset();
    ::close(read->fd);
    return read->site.leaf;
}

// Defined here because the header sees SSL only as an incomplete type.
void SiteConnection::Free::operator()(SSL* ssl) const {
    SSL_free(ssl);
}

SiteConnection::SiteConnection(Site site, std::string protocol, SSL* ssl, int fd)
    : site_(std::move(site)), protocol_(std::move(protocol)), ssl_(ssl), fd_(fd) {}

// The source is left with -1 and no SSL object, so its destructor does not close the connection a
// second time.
SiteConnection::SiteConnection(SiteConnection&& other) noexcept
    : site_(std::move(other.site_)),
      protocol_(std::move(other.protocol_)),
      ssl_(std::move(other.ssl_)),
      fd_(std::exchange(other.fd_, -1)) {}

SiteConnection::~SiteConnection() {
    // The SSL object goes first, while the descriptor it uses is still open.
    ssl_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<SiteConnection, Error> connect_site(const PinnedOrigin& origin,
                                                  std::chrono::milliseconds limit,
                                                  const std::string& protocols) {
    auto made = handshake(origin, limit, true, protocols);
    if (!made) {
        return std::unexpected(made.error());
    }
    // release gives up the SSL object without freeing it, and the new SiteConnection owns it
    // together with the descriptor.
    return SiteConnection(std::move(made->site), std::move(made->protocol), made->ssl.release(),
                          made->fd);
}

}  // namespace pelko_desktop::web_view
