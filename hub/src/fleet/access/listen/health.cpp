/*
 * Probes a running hub over one connection and reduces the outcome to success or a HealthError.
 * check_health races ask against a timer; ask connects, sets up TLS when certificate files are
 * given, and hands the open stream to exchange, which sends the fixed request and lets healthy
 * judge the collected bytes. Expected failures travel as std::expected values, so the first one
 * ends the probe and keeps its kind.
 */
#include "fleet/access/listen/health.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "fleet/access/listen/error.hpp"

namespace hub::fleet::access::listen::health {

namespace {

using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view request =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Trusts exactly one certificate, by its bytes: name, validity and issuer
// are not looked at. The handshake's signatures are still checked by the
// TLS library against that certificate's key.
struct Pinned {
    std::vector<unsigned char> der;
};

// Stands in for OpenSSL's own chain check: 1 accepts the certificate, 0 rejects it. `arg` is the
// Pinned that ask registers with the context.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
    const auto* pinned = static_cast<const Pinned*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) {
        return 0;
    }
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be freed below. If
    // encoding fails the length is not positive and the pointer stays null, which OPENSSL_free
    // accepts.
    unsigned char* der = nullptr;
    const int len = i2d_X509(leaf, &der);
    // The sizes must match before memcmp runs, or it could read past the end of the shorter
    // buffer.
    const bool same = len > 0 && static_cast<std::size_t>(len) == pinned->der.size() &&
                      std::memcmp(der, pinned->der.data(), pinned->der.size()) == 0;
    OPENSSL_free(der);
    if (!same) {
        X509_STORE_CTX_set_error(store,
                                 X509_V_ERR_APPLICATION_VERIFICATION);  // not the hub's certificate
        return 0;
    }
    return 1;
}

HealthError unreachable(const boost::system::error_code& ec) {
    return HealthError{HealthError::Kind::Unreachable, io_kind(ec)};
}

// A template so that the plain socket and the TLS stream share one request and one reading loop.
template <class Stream>
asio::awaitable<std::expected<void, HealthError>> exchange(Stream& stream) {
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request), tuple_awaitable);
    if (wec) {
        co_return std::unexpected(unreachable(wec));
    }
    std::string answer(answer_limit, '\0');
    std::size_t got = 0;
    // Reads until the peer closes, which the request asks for with "Connection: close", or until
    // 4096 bytes have come. Reaching the limit is no error: what was read is judged as it stands.
    while (got < answer_limit) {
        auto [ec, n] = co_await stream.async_read_some(
            asio::buffer(answer.data() + got, answer_limit - got), tuple_awaitable);
        // Counted before the error is looked at, so bytes that arrive together with an end of
        // stream are kept.
        got += n;
        // stream_truncated means the peer closed without TLS's closing message. It counts as a
        // normal end here, and healthy decides on the bytes received.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            break;
        }
        if (ec) {
            co_return std::unexpected(unreachable(ec));
        }
    }
    answer.resize(got);
    if (!healthy(answer)) {
        co_return std::unexpected(HealthError{HealthError::Kind::NotOk});
    }
    co_return std::expected<void, HealthError>{};
}

}  // namespace

std::string to_string(const HealthError& e) {
    switch (e.kind) {
        case HealthError::Kind::Certificate:
            return "the TLS certificate cannot be read: " + e.detail;
        case HealthError::Kind::Timeout:
            return "the hub did not answer within 5 seconds";
        case HealthError::Kind::Unreachable:
            return "the hub cannot be reached (" + e.detail + ")";
        case HealthError::Kind::Handshake:
            return "the TLS handshake failed or the hub showed another certificate";
        case HealthError::Kind::NotOk:
            return "the hub did not answer ok";
        case HealthError::Kind::Settings:
            return "the TLS library refused the probe's settings";
    }
    return "the hub is not healthy";
}

// For "HTTP/1.1 200 OK\r\n\r\n ok\n" the blank line is found at 15, the body starts at 19 and
// trimming leaves "ok". A chunked body fails, because its size lines stay in the text.
bool healthy(std::string_view answer) {
    if (answer.size() < 4) {
        return false;
    }
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos || end <= 12 || !answer.starts_with("HTTP/1.1 200 ")) {
        return false;
    }
    auto body = answer.substr(end + 4);
    constexpr std::string_view space = " \t\n\f\r";
    const auto first = body.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return false;
    }
    body = body.substr(first, body.find_last_not_of(space) - first + 1);
    return body == "ok";
}

asio::awaitable<std::expected<void, HealthError>> ask(std::optional<certificate::TlsFiles> files,
                                                      tcp::endpoint address,
                                                      reload::Workers workers) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // Connecting comes first, so a hub that is down is reported as Unreachable even if its
    // certificate file cannot be read either.
    auto [cec] = co_await socket.async_connect(address, tuple_awaitable);
    if (cec) {
        co_return std::unexpected(unreachable(cec));
    }
    if (!files) {
        co_return co_await exchange(socket);
    }
    const std::string path = files->certificate;
    const std::function<std::expected<std::vector<unsigned char>, certificate::Fault>()> read =
        [path] { return certificate::first_certificate(path); };
    auto der = co_await reload::blocking<std::vector<unsigned char>>(workers, read);
    if (!der) {
        co_return std::unexpected(
            HealthError{HealthError::Kind::Certificate, certificate::to_string(der.error())});
    }
    // The verify callback gets a raw pointer to this object, so it must outlive the handshake. It
    // is declared before the context and the stream, and is therefore destroyed after them.
    Pinned pinned{std::move(*der)};
    std::optional<asio::ssl::context> context;
    try {
        context.emplace(asio::ssl::context::tls_client);
    } catch (...) {
        co_return std::unexpected(HealthError{HealthError::Kind::Settings});
    }
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
        ERR_clear_error();
        co_return std::unexpected(HealthError{HealthError::Kind::Settings});
    }
    // Without SSL_VERIFY_PEER a client would carry on after the callback rejects the certificate.
    // Both calls come before the stream is built, since a new TLS session takes its verify mode
    // from the context.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(native, verify_pinned, &pinned);

    asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (hec) {
        // OpenSSL's error queue belongs to the thread, so entries left here could be taken for the
        // failure of a later TLS operation on it.
        ERR_clear_error();
        co_return std::unexpected(HealthError{HealthError::Kind::Handshake});
    }
    co_return co_await exchange(stream);
}

asio::awaitable<std::expected<void, HealthError>> check_health(
    tcp::endpoint address, std::optional<certificate::TlsFiles> files, reload::Workers workers,
    std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever side finishes first cancels the other. Index 0 is ask, including when it returns
    // an error, since that is a value and not an exception; index 1 is the timer.
    auto result = co_await (ask(files, address, workers) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) {
        co_return std::get<0>(std::move(result));
    }
    co_return std::unexpected(HealthError{HealthError::Kind::Timeout});
}

}  // namespace hub::fleet::access::listen::health
