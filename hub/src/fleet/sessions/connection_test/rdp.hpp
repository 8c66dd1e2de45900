#pragma once

// The RDP half of a desktop connection test: the start of an RDP connection
// (TPKT, X.224 connection request and confirm, RDP security negotiation),
// then a TLS handshake on the same connection that accepts any certificate,
// only to read the one the server presents. Nothing is signed in to and no
// credential is sent. The tunnel reads the certificate the same way before
// a remote desktop session.

#include <openssl/x509.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "fleet/sessions/connection_test/reach.hpp"
#include "fleet/trust/certificate.hpp"

namespace hub::fleet::sessions::connection_test::rdp {

// Requested protocols of the negotiation request.
inline constexpr std::uint32_t kTls = 0x1;
inline constexpr std::uint32_t kCredSsp = 0x2;
inline constexpr std::uint32_t kCredSspEarlyAuth = 0x8;

// The server's certificate and the protocol it selected, coded 2 for CredSSP
// with the early authorization result, 1 for CredSSP, 3 for TLS alone.
struct Presented {
    trust::certificate::PresentedCertificate certificate;
    int protocol = 3;
};
// The server offers only standard RDP security: no TLS, no certificate.
struct StandardOnly {
    friend bool operator==(StandardOnly, StandardOnly) = default;
};
// The server refused the security the hub asked for.
struct SecurityRefused {
    friend bool operator==(SecurityRefused, SecurityRefused) = default;
};

using Reply = std::variant<Presented, StandardOnly, SecurityRefused, Failure>;

// The 19-byte connection request, without cookie or routing token.
std::array<std::uint8_t, 19> connection_request(std::uint32_t requested);

// The length of the body after a reply's 4-byte TPKT header: version 3 and
// a length of 11 to 64; none for anything else.
std::optional<std::size_t> body_length(std::span<const std::uint8_t, 4> header);

// What the body of a connection confirm says: the selected protocols, or a
// verdict without TLS.
struct Selected {
    std::uint32_t protocols = 0;
    friend bool operator==(Selected, Selected) = default;
};
using Confirm = std::variant<Selected, StandardOnly, SecurityRefused, Failure>;
Confirm judge(std::span<const std::uint8_t> body, std::uint32_t requested);

// 2, 1 or 3, as above.
int protocol_code(std::uint32_t selected);

// The connector's certificate verifier: it takes every server certificate
// chain whatever its issuer, names and dates. The handshake's signatures
// are still checked by the TLS library with its own algorithms; the
// certificate is judged only by the caller, against the accepted one.
struct AnyCertificate {
    static int verify(int preverified, X509_STORE_CTX* store);
};

// TLS 1.2 and 1.3, no client certificate, no server name indication, and
// AnyCertificate. NoTlsHandshake when it cannot be made.
std::expected<boost::asio::ssl::context, Failure> connector();

// The whole probe; the caller bounds it with its time limit.
asio::awaitable<Reply> read_server_certificate(Target target, std::uint32_t requested);

}  // namespace hub::fleet::sessions::connection_test::rdp
