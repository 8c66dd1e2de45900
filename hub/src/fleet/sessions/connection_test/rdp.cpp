#include "fleet/sessions/connection_test/rdp.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

namespace hub::fleet::sessions::connection_test::rdp {

namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

constexpr std::size_t kMinLength = 11;
constexpr std::size_t kMaxLength = 64;
constexpr std::uint8_t kNegotiationResponse = 2;
constexpr std::uint8_t kNegotiationFailure = 3;

std::uint32_t little32(std::span<const std::uint8_t> b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

}  // namespace

int AnyCertificate::verify(int, X509_STORE_CTX*) {
    return 1;
}

std::array<std::uint8_t, 19> connection_request(std::uint32_t requested) {
    return {0x03,
            0x00,
            0x00,
            0x13,
            0x0E,
            0xE0,
            0x00,
            0x00,
            0x00,
            0x00,
            0x00,
            0x01,
            0x00,
            0x08,
            0x00,
            static_cast<std::uint8_t>(requested),
            static_cast<std::uint8_t>(requested >> 8),
            static_cast<std::uint8_t>(requested >> 16),
            static_cast<std::uint8_t>(requested >> 24)};
}

std::optional<std::size_t> body_length(std::span<const std::uint8_t, 4> header) {
    const std::size_t length = std::size_t(header[2]) << 8 | header[3];
    if (header[0] != 3 || length < kMinLength || length > kMaxLength) {
        return std::nullopt;
    }
    return length - 4;
}

Confirm judge(std::span<const std::uint8_t> body, std::uint32_t requested) {
    if (body.empty()) {
        return Failure::WrongService;
    }
    const std::size_t li = body[0];
    if (li == 0 || li + 1 > body.size() || li < 6 || body.size() < 2 || (body[1] >> 4) != 0xD) {
        return Failure::WrongService;
    }
    if (li == 6) {
        return StandardOnly{};
    }
    if (li < 14 || body.size() < 15 ||
        (std::uint16_t(body[9]) | std::uint16_t(body[10]) << 8) != 8) {
        return Failure::WrongService;
    }
    const std::uint8_t type = body[7];
    const std::uint32_t value = little32(body.subspan(11, 4));
    if (type == kNegotiationFailure) {
        return SecurityRefused{};
    }
    if (type != kNegotiationResponse) {
        return Failure::WrongService;
    }
    if (value == 0) {
        return StandardOnly{};
    }
    if ((value & ~requested) != 0 || (value & (kTls | kCredSsp | kCredSspEarlyAuth)) == 0) {
        return Failure::WrongService;
    }
    return Selected{value};
}

int protocol_code(std::uint32_t selected) {
    if (selected & kCredSspEarlyAuth) {
        return 2;
    }
    if (selected & kCredSsp) {
        return 1;
    }
    return 3;
}

std::expected<ssl::context, Failure> connector() {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX* native = context.native_handle();
    if (native == nullptr || SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
        return std::unexpected(Failure::NoTlsHandshake);
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, &AnyCertificate::verify);
    return context;
}

asio::awaitable<Reply> read_server_certificate(Target target, std::uint32_t requested) {
    auto socket = co_await reach::reach(std::move(target));
    if (!socket) {
        co_return socket.error();
    }
    error_code ec;
    const auto request = connection_request(requested);
    co_await asio::async_write(*socket, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return Failure::WrongService;
    }
    std::array<std::uint8_t, 4> header{};
    co_await asio::async_read(*socket, asio::buffer(header),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return Failure::WrongService;
    }
    const auto length = body_length(header);
    if (!length) {
        co_return Failure::WrongService;
    }
    std::vector<std::uint8_t> body(*length);
    co_await asio::async_read(*socket, asio::buffer(body),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return Failure::WrongService;
    }
    const Confirm confirm = judge(body, requested);
    if (const auto* verdict = std::get_if<StandardOnly>(&confirm)) {
        co_return *verdict;
    }
    if (const auto* verdict = std::get_if<SecurityRefused>(&confirm)) {
        co_return *verdict;
    }
    if (const auto* failure = std::get_if<Failure>(&confirm)) {
        co_return *failure;
    }
    const std::uint32_t selected = std::get<Selected>(confirm).protocols;

    // The peer's address stands for the server's name; with no name check
    // and no server name indication nothing else reads it.
    socket->remote_endpoint(ec);
    if (ec) {
        co_return Failure::NoAnswer;
    }
    auto context = connector();
    if (!context) {
        co_return context.error();
    }
    ssl::stream<ssh::Socket&> tls(*socket, *context);
    co_await tls.async_handshake(ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return Failure::NoTlsHandshake;
    }
    std::unique_ptr<X509, decltype(&X509_free)> leaf(SSL_get1_peer_certificate(tls.native_handle()),
                                                     X509_free);
    if (!leaf) {
        co_return Failure::NoTlsHandshake;
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509(leaf.get(), &der);
    if (size <= 0) {
        co_return Failure::NoTlsHandshake;
    }
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> held(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    auto certificate = trust::certificate::PresentedCertificate::from_der(
        std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
    co_return Presented{std::move(certificate), protocol_code(selected)};
}

}  // namespace hub::fleet::sessions::connection_test::rdp
