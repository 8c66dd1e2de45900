/*
 * Tests how a certificate's validity period is judged and what the TLS probe reports about it.
 * tls::judge is first given DER bytes and chosen instants, which pins the edges of the period
 * without a network. The probe then connects to openssl servers with a current, an expired and a
 * not yet valid certificate, and to a plain TCP service that cannot complete a handshake. The
 * certificates are issued by a TestPki made inside each test, and the probe test needs root.
 */
#include "fleet/checks/probe/tls.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fleet/checks/probe/pki.hpp"
#include "fleet/checks/probe/probe.hpp"
#include "runtime/runtime.hpp"
#include "scalars.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace hub::fleet::checks::probe {
namespace {

using namespace std::chrono;
using pelko::testing::NetnsHost;

// The result is in UTC, since sys_days carries no time zone, and so matches the Z at the end of
// the dates given to issue.
outcome::Date at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// The certificate is read from its PEM file, but tls::judge takes DER, so openssl converts it into
// a .der file beside the first.
std::vector<std::uint8_t> der_of(const testing::TestPki& pki, const std::string& name) {
    auto out = pelko::testing::run_command("openssl x509 -in " + pki.path(name + ".pem") +
                                           " -outform DER -out " + pki.path(name + ".der"));
    EXPECT_EQ(out.status, 0);
    // Binary mode keeps the bytes unchanged, and the empty braces in the return stand for the
    // end-of-stream iterator, so the whole file is read.
    std::ifstream in(pki.path(name + ".der"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TlsJudge, ValidFromTheSecondOfNotBeforeThroughTheSecondOfNotAfter) {
    testing::TestPki pki;
    pki.issue("window", "DNS:window.test", "20300101000000Z", "20300201120000Z");
    const auto der = der_of(pki, "window");
    const auto not_before = at(2030, 1, 1, 0, 0, 0);
    const auto not_after = at(2030, 2, 1, 12, 0, 0);
    // Makes sure the certificate carries the intended start before the table relies on it.
    ASSERT_EQ(tls::validity(der).value().not_before, not_before);

    using enum outcome::Reason;
    // An empty failure means that the certificate is valid at that instant, and judge then returns
    // its notAfter. The instant of notBefore counts as valid, while one nanosecond earlier does
    // not.
    const struct {
        clock::Instant now;
        std::optional<outcome::Reason> failure;
    } cases[] = {
        {not_before, std::nullopt},
        {not_before - nanoseconds(1), CertificateNotYetValid},
        {not_after, std::nullopt},
        {not_after + nanoseconds(999'999'999), CertificateExpired},
        {not_after + seconds(1), CertificateExpired},
    };
    for (const auto& c : cases) {
        auto judged = tls::judge(der, c.now);
        if (!c.failure) {
            EXPECT_EQ(judged, not_after);
        } else {
            ASSERT_FALSE(judged);
            EXPECT_EQ(judged.error().failure.reason(), *c.failure);
            // The date comes with the failure too, so that a result can show when a refused
            // certificate ends.
            EXPECT_EQ(judged.error().not_after, not_after);
        }
    }
    // These bytes are no certificate, so no dates are found, the instant passed in does not
    // matter, and the failure carries no notAfter.
    const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    auto unreadable = tls::judge(junk, clock::Instant{});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().failure.reason(), CertificateUnreadable);
    EXPECT_FALSE(unreadable.error().not_after);
}

TEST(TlsProbe, ReportsTheLeafsNotAfterWhateverItsTrust) {
    PELKO_SKIP_UNLESS_ROOT();
    testing::TestPki pki;
    NetnsHost host;
    // The probe connects by address, so the certificates name the host by its IP.
    const auto alt = "IP:" + host.address();
    // The periods lie far from the edges of the real clock, which the probe uses below: one runs
    // to the end of 2099, one ended in 2021 and one starts in 2098.
    pki.issue("current", alt, "20200101000000Z", "20991231235959Z");
    pki.issue("expired", alt, "20200101000000Z", "20210101000000Z");
    pki.issue("early", alt, "20980101000000Z", "20990101000000Z");
    const struct {
        const char* cert;
        std::uint16_t port;
    } servers[] = {{"current", 8441}, {"expired", 8442}, {"early", 8443}};
    for (const auto& s : servers) {
        host.spawn(fmt::format("exec openssl s_server -quiet -www -accept {} -cert {} -key {}",
                               s.port, pki.path(std::string(s.cert) + ".pem"),
                               pki.path(std::string(s.cert) + ".key")));
    }
    // A plain TCP service that answers nothing like TLS.
    host.spawn("exec node -e \"require('net').createServer(s => s.end('hello\\n')).listen(8444)\"");
    // All four services must be up before the first row, or a slow start would look like a failed
    // probe.
    for (std::uint16_t port : {8441, 8442, 8443, 8444}) {
        ASSERT_TRUE(pelko::testing::wait_for_listener(host, port)) << port;
    }

    const auto address = scalars::parse_ip(host.address()).value();
    // not_after is expected even for the expired and the early certificate. Only the service
    // without TLS leaves it empty, because no certificate was ever received.
    const struct {
        std::uint16_t port;
        std::optional<std::string> server_name;
        bool ok;
        std::optional<std::string> message;
        std::optional<outcome::Date> not_after;
    } cases[] = {
        {8441, std::nullopt, true, std::nullopt, at(2099, 12, 31, 23, 59, 59)},
        // Names are not judged.
        {8441, "someone-else.test", true, std::nullopt, at(2099, 12, 31, 23, 59, 59)},
        {8442, std::nullopt, false, "the certificate has expired", at(2021, 1, 1, 0, 0, 0)},
        {8443, std::nullopt, false, "the certificate is not valid yet", at(2099, 1, 1, 0, 0, 0)},
        {8444, std::nullopt, false, "the TLS handshake failed", std::nullopt},
    };
    for (const auto& c : cases) {
        runtime::Runtime rt({.workers = 1});
        // No trust root is handed to the probe, yet the current certificate passes: the dates
        // decide, not the issuer.
        ProbeEnv env(targets::AddressPolicy{}, system_clock::now());
        config::CheckConfig config{
            config::Tls{.port = c.port, .serverName = c.server_name, .timeoutMs = 5000}};
        auto r =
            rt.block_on(probe::probe(host.address(), std::move(config), std::move(env), nullptr));
        EXPECT_EQ(r.ok, c.ok) << c.port << " " << r.message.value_or("");
        EXPECT_EQ(r.message, c.message) << c.port;
        EXPECT_EQ(r.cert_not_after, c.not_after) << c.port;
        // The address is reported even when the handshake fails, because the TCP connection had
        // already been made.
        EXPECT_EQ(r.address, address) << c.port;
        // A time is reported only for a pass; a certificate refused for its dates gives none,
        // although the server answered.
        EXPECT_EQ(r.response_time.has_value(), c.ok) << c.port;
    }
}

}  // namespace
}  // namespace hub::fleet::checks::probe
