/*
 * Sets up OpenSSL for the client side of a connection: the name to send, the roots to trust and
 * the peer to accept. prepare_tls puts roots in the context's store, while the name or address to
 * match and the verify mode go on the SSL object. It has to run before the handshake, which reads
 * them. roots_readable applies the same DER parsing to a list of roots without needing a context.
 */
#include "outgoing/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>
#include <memory>

namespace outgoing {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Takes the oldest entry off this thread's OpenSSL error queue, so each call consumes one.
error_code ssl_error() {
    return {static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()};
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> certificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Bytes after the certificate mean the text is not one DER certificate.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        cert.reset();
    }
    return cert;
}

}  // namespace

// An empty list passes; a single unreadable root fails the whole list.
bool roots_readable(const std::vector<std::string>& der) {
    for (const auto& root : der) {
        if (!certificate(root)) {
            return false;
        }
    }
    return true;
}

std::expected<void, error_code> prepare_tls(SSL_CTX* ctx, SSL* ssl, const Tls& tls) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        return std::unexpected(ssl_error());
    }
    if (tls.cleanse) {
        SSL_set_options(ssl, SSL_OP_CLEANSE_PLAINTEXT);
    }
    const auto* name = std::get_if<std::string>(&tls.peer);
    // Server name indication carries host names, not IP literals, so an address peer sends none.
    // Unverified connections send the name too.
    if (name && SSL_set_tlsext_host_name(ssl, name->c_str()) != 1) {
        return std::unexpected(ssl_error());
    }
    // Returning here leaves the extra roots unparsed, so a malformed one is an error only when
    // verifying.
    if (!tls.verify) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        return {};
    }
    if (tls.system_roots && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return std::unexpected(ssl_error());
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : tls.extra_roots) {
        auto root = certificate(der);
        // The store takes its own reference, so `root` may release its one at the end of the pass.
        if (!root || X509_STORE_add_cert(store, root.get()) != 1) {
            ::ERR_clear_error();
            return std::unexpected(
                boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
        }
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (name) {
        // With this flag "*.example.com" still matches a host, but "w*.example.com" does not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, name->c_str()) != 1) {
            return std::unexpected(ssl_error());
        }
    } else {
        const auto& ip = std::get<IpAddr>(tls.peer);
        int set = 0;
        if (ip.is_v4()) {
            const auto bytes = ip.to_v4().to_bytes();
            set = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size());
        } else {
            const auto bytes = ip.to_v6().to_bytes();
            set = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size());
        }
        if (set != 1) {
            return std::unexpected(ssl_error());
        }
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return {};
}

}  // namespace outgoing
