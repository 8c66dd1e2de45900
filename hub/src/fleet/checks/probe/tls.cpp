/*
 * Connects to a server, completes a TLS handshake and judges the dates of the certificate it
 * presents. The server name is settled first, the TCP step supplies the socket, and the leaf
 * certificate is passed on as DER bytes to the date check. The expiry date goes into the result on
 * success and also when the dates themselves are the failure. The response time is the connect
 * plus the handshake.
 */
#include "fleet/checks/probe/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <memory>

#include "fleet/checks/config/rules.hpp"
#include "fleet/checks/probe/tcp.hpp"
#include "scalars.hpp"

namespace hub::fleet::checks::probe::tls {

namespace asio = boost::asio;
using outcome::Failure;
using outcome::ProbeResult;
using outcome::Reason;

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::optional<Date> date_of(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        return std::nullopt;
    }
    // A tm counts years from 1900 and months from 0, so 130 and 0 mean January 2030.
    const std::chrono::year_month_day day{std::chrono::year(tm.tm_year + 1900),
                                          std::chrono::month(unsigned(tm.tm_mon + 1)),
                                          std::chrono::day(unsigned(tm.tm_mday))};
    // An impossible date is refused here, before the arithmetic could carry it over into another
    // month.
    if (!day.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(day) + std::chrono::hours(tm.tm_hour) +
           std::chrono::minutes(tm.tm_min) + std::chrono::seconds(tm.tm_sec);
}

// The name the handshake is given: a DNS name or an address literal.
std::optional<std::string> server_name(const std::string& target, const config::Tls& config) {
    // A configured name that is neither an address nor a DNS name ends the check; the target is
    // not used in its place.
    if (config.serverName) {
        if (scalars::parse_ip(*config.serverName) ||
            config::rules::dns_name("serverName", *config.serverName, false)) {
            return *config.serverName;
        }
        return std::nullopt;
    }
    std::string_view s = target;
    // An IPv6 target may be written in brackets, but the address parser is given the bare form:
    // "[2001:db8::1]" becomes "2001:db8::1".
    while (!s.empty() && s.front() == '[') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ']') {
        s.remove_suffix(1);
    }
    if (scalars::parse_ip(s) || config::rules::dns_name("target", s, false)) {
        return std::string(s);
    }
    return std::nullopt;
}

}  // namespace

std::expected<Validity, Failure> validity(std::span<const std::uint8_t> der) {
    // The decoder moves the pointer it is given, so it works on a copy of the start.
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        return std::unexpected(Failure(Reason::CertificateUnreadable));
    }
    // Both times still belong to the certificate, so they are converted while it is alive.
    auto before = date_of(X509_get0_notBefore(cert.get()));
    auto after = date_of(X509_get0_notAfter(cert.get()));
    if (!before || !after) {
        return std::unexpected(Failure(Reason::CertificateUnreadable));
    }
    return Validity{*before, *after};
}

std::expected<Date, Judged> judge(std::span<const std::uint8_t> der, clock::Instant now) {
    auto v = validity(der);
    if (!v) {
        return std::unexpected(Judged{v.error(), std::nullopt});
    }
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    // Certificate dates have whole seconds, so the fraction decides at the boundary. With an end
    // of 12:00:00, exactly 12:00:00 still passes, and 12:00:00.4 has expired.
    const bool fraction = now != second;
    if (v->not_after < second || (v->not_after == second && fraction)) {
        return std::unexpected(Judged{Reason::CertificateExpired, v->not_after});
    }
    // Expiry was tested first, so a certificate that misses both bounds counts as expired. The
    // start second itself is already valid.
    if (second >= v->not_before) {
        return v->not_after;
    }
    return std::unexpected(Judged{Reason::CertificateNotYetValid, v->not_after});
}

asio::awaitable<ProbeResult> probe(std::string target, config::Tls config, ProbeEnv env) {
    // This must come before the connect, which takes the target away; a bad name also fails
    // without any traffic.
    auto name = server_name(target, config);
    if (!name) {
        co_return ProbeResult::failed(Reason::BadConfig);
    }
    // Copied before env is moved, so the dates are judged by the probe's own time and not by when
    // the handshake ends.
    const auto now = env.now;
    auto connected = co_await tcp::connect(std::move(target), config.port, std::move(env));
    if (!connected) {
        co_return ProbeResult::failed(connected.error());
    }
    const auto address = connected->address;
    // From here on the address is known, and every failure built this way carries it.
    auto failed = [&](const Failure& f, std::optional<Date> not_after = std::nullopt) {
        auto r = ProbeResult::failed(f);
        r.address = address;
        r.cert_not_after = not_after;
        return r;
    };

    const auto started = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    asio::ssl::context context(asio::ssl::context::tls_client);
    // Trust is not this check's subject: every chain and name is taken.
    context.set_verify_mode(asio::ssl::verify_none, ec);
    // Only TLS 1.2 and 1.3 are offered; a failure to set this up is reported as a handshake
    // failure.
    if (ec || SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_3_VERSION) != 1) {
        co_return failed(Reason::Handshake);
    }
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(connected->socket), context);
    // The server name extension carries DNS names only, so an address literal is left out of the
    // handshake.
    if (!scalars::parse_ip(*name) &&
        SSL_set_tlsext_host_name(stream.native_handle(), name->c_str()) != 1) {
        co_return failed(Reason::Handshake);
    }
    co_await stream.async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_return failed(Reason::Handshake);
    }
    // A connect of 12 ms and a handshake of 30 ms give 42 ms. Time spent on name lookup or on
    // addresses that failed is not included.
    const auto took = connected->duration + (std::chrono::steady_clock::now() - started);

    // This call returns a reference of our own, which the pointer releases.
    X509Ptr leaf(SSL_get1_peer_certificate(stream.native_handle()));
    if (!leaf) {
        co_return failed(Reason::CertificateUnreadable);
    }
    // A null pointer makes OpenSSL allocate the output, which must go back through OPENSSL_free
    // once the bytes are copied.
    unsigned char* der = nullptr;
    const int size = i2d_X509(leaf.get(), &der);
    if (size <= 0) {
        co_return failed(Reason::CertificateUnreadable);
    }
    std::vector<std::uint8_t> bytes(der, der + size);
    OPENSSL_free(der);

    auto judged = judge(bytes, now);
    if (!judged) {
        co_return failed(judged.error().failure, judged.error().not_after);
    }
    auto pass =
        ProbeResult::passed(std::chrono::duration_cast<std::chrono::nanoseconds>(took), address);
    pass.cert_not_after = *judged;
    co_return pass;
}

}  // namespace hub::fleet::checks::probe::tls
