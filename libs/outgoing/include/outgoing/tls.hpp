#pragma once

// The TLS set-up shared by the outgoing clients (HTTP and SMTP): the
// protocol floor, the trust roots and the check of the peer's name, put on
// one connection's context and stream.

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace outgoing {

using IpAddr = boost::asio::ip::address;

struct Tls {
    // Chain and name checked against the trust roots; off accepts anything.
    bool verify = true;
    // What the certificate must name: a DNS name, which is also sent as the
    // server name, or an address literal, which is never sent.
    std::variant<std::string, IpAddr> peer;
    // The system's store through OpenSSL's default paths (SSL_CERT_FILE and
    // SSL_CERT_DIR honoured).
    bool system_roots = true;
    // DER certificates trusted beside (or, without system roots, instead of)
    // the system's.
    std::vector<std::string> extra_roots;
    // The exchange carries secrets (tokens, keys): OpenSSL wipes each record
    // buffer once it is done with it, so that no plain text is left behind
    // in freed memory.
    bool cleanse = false;
};

// True when every root parses as a DER certificate.
bool roots_readable(const std::vector<std::string>& der);

// Puts `tls` on the context and the stream of one connection, before its
// handshake. An extra root that does not parse is invalid_argument.
std::expected<void, boost::system::error_code> prepare_tls(SSL_CTX* context, SSL* stream,
                                                           const Tls& tls);

}  // namespace outgoing
