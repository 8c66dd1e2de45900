#pragma once

// The hub's TLS server settings: TLS 1.3 only, no client certificates, no
// application protocols announced, and the certificate of every handshake
// taken from the served slot, whatever server name the client sent.

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <functional>
#include <memory>

#include "fleet/access/listen/certificate.hpp"

namespace hub::fleet::access::listen::tls {

namespace asio = boost::asio;

struct Refused {};

struct ServerSettings {
    asio::ssl::context context{asio::ssl::context::tls_server};
    std::shared_ptr<certificate::Current> current;  // the slot the context reads
};

std::expected<std::shared_ptr<ServerSettings>, Refused> server_config(
    std::shared_ptr<certificate::Current> current);

// What runs, within the handshake, once a connection's whole ClientHello is
// in: `heard` (kept by the caller through the handshake), or nothing again.
void when_hello(SSL* ssl, const std::function<void()>* heard);

}  // namespace hub::fleet::access::listen::tls
