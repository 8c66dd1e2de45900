/*
 * Checks what is read from the certificate a device presents: a fingerprint over the bytes, a
 * subject fit for display and the end of validity. Certificates come from the openssl command or
 * from a Python script run through the shell, and their DER bytes go into from_der. Bytes that do
 * not parse still yield a fingerprint, with the other two fields empty. The final test feeds
 * strings straight to shown_subject, which covers limits and blank results without making a
 * certificate.
 */
#include "fleet/trust/certificate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "fleet/trust/tools.hpp"

namespace hub::fleet::trust::certificate {
namespace {

using namespace std::chrono;
using test::shell;

// Writes a self-signed certificate as DER with the given common name (a
// Python string literal) and end of validity, through python3-cryptography,
// which writes subjects that openssl req refuses to make.
constexpr const char* kMake = R"(
import sys, datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
out, common_name, not_after = sys.argv[1], eval(sys.argv[2]), sys.argv[3]
key = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name, _validate=False)])
end = datetime.datetime.strptime(not_after, '%Y-%m-%dT%H:%M:%S')
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
        .public_key(key.public_key()).serial_number(7)
        .not_valid_before(datetime.datetime(2020, 1, 1)).not_valid_after(end)
        .sign(key, hashes.SHA256()))
open(out, 'wb').write(cert.public_bytes(serialization.Encoding.DER))
)";

// The common name travels through two layers: the shell keeps it whole inside double quotes, then
// Python evaluates it. A name must therefore carry its own single quotes, and must not contain a
// double quote, dollar sign or backtick.
std::vector<std::uint8_t> made(const test::Scratch& dir, const std::string& common_name,
                               const std::string& not_after = "2030-06-01T12:30:45") {
    // Shared by all calls in the process, so two certificates made in one directory get different
    // file names.
    static int count = 0;
    const std::string script = dir.path("make.py");
    if (!std::filesystem::exists(script)) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the script before python3 reads it.
        std::ofstream(script) << kMake;
    }
    const std::string out = dir.path("cert" + std::to_string(++count) + ".der");
    shell("python3 " + script + " " + out + " \"" + common_name + "\" " + not_after);
    return test::read_bytes(out);
}

TEST(PresentedCertificate, FingerprintsAsOpensslAndReadsSubjectAndEnd) {
    test::Scratch dir("trust-certificate");
    const std::string pem = dir.path("rdp.pem"), der = dir.path("rdp.der");
    shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
        "-subj '/CN=rdp.example/O=Example Works' -keyout " +
        dir.path("rdp.key") + " -out " + pem + " 2>&1");
    shell("openssl x509 -in " + pem + " -outform DER -out " + der);

    // "sha256 Fingerprint=AB:CD:..."
    std::string printed = shell("openssl x509 -in " + pem + " -noout -fingerprint -sha256");
    // openssl prints a label, upper-case hex and a newline, while rendered gives lower-case hex
    // alone. The label, the newline and the case are removed here so that the two can be compared.
    printed = printed.substr(printed.find('=') + 1);
    printed.erase(printed.find_last_not_of("\n") + 1);
    std::transform(printed.begin(), printed.end(), printed.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // "notAfter=1767225600": the end as Unix seconds.
    std::string end =
        shell("date -u -d \"$(openssl x509 -in " + pem + " -noout -enddate | cut -d= -f2)\" +%s");

    const auto seen = PresentedCertificate::from_der(test::read_bytes(der));
    EXPECT_EQ(seen.fingerprint.rendered(':'), printed);
    EXPECT_EQ(seen.subject, "CN=rdp.example, O=Example Works");
    ASSERT_TRUE(seen.not_after.has_value());
    // stoll stops at the newline that date prints after the number.
    EXPECT_EQ(seen.not_after->time_since_epoch(), seconds(std::stoll(end)));
}

TEST(PresentedCertificate, KeepsOnlyTheFingerprintOfBytesThatAreNoCertificate) {
    const std::string abc = "abc";
    const auto seen =
        PresentedCertificate::from_der(std::vector<std::uint8_t>(abc.begin(), abc.end()));
    // This is the well-known SHA-256 of the three bytes "abc", so the hash covers the raw input
    // and does not depend on parsing.
    EXPECT_EQ(seen.fingerprint.rendered(std::nullopt),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(seen.subject.has_value());
    EXPECT_FALSE(seen.not_after.has_value());
}

TEST(PresentedCertificate, IgnoresBytesAfterTheCertificateButFingerprintsThem) {
    test::Scratch dir("trust-certificate");
    auto der = made(dir, "'rdp'");
    // Must be read before the insert below, which changes der in place.
    const auto alone = PresentedCertificate::from_der(der);
    der.insert(der.end(), {1, 2, 3, 4});
    const auto followed = PresentedCertificate::from_der(der);
    EXPECT_EQ(followed.subject, "CN=rdp");
    EXPECT_EQ(followed.not_after, alone.not_after);
    EXPECT_NE(followed.fingerprint, alone.fingerprint);
}

TEST(PresentedCertificate, CleansAndCutsTheSubjectTheDeviceChose) {
    test::Scratch dir("trust-certificate");
    // Removing the escape character leaves "[31m" behind, since those are ordinary printable
    // characters. In the last row the spaces take positions 1022 to 1027, so the cut at 1024 keeps
    // three of them. They must be trimmed after the cut, which leaves 3 + 1018 = 1021 characters.
    const struct {
        const char* what;
        std::string common_name;  // a Python literal
        std::optional<std::string> subject;
    } cases[] = {
        {"control characters inside", "'a\\x07b\\x1b[31mc'", "CN=ab[31mc"},
        {"a zero-width space and a bidirectional mark", "'a\\u200bb\\u202ec'", "CN=abc"},
        {"non-ASCII letters", "'h\\u00e9te'", "CN=h\xc3\xa9te"},
        // 3 + 1018 characters, then spaces across the cut at 1024.
        {"1100 characters", "'a' * 1018 + ' ' * 6 + 'b' * 76", "CN=" + std::string(1018, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto seen = PresentedCertificate::from_der(made(dir, c.common_name));
        EXPECT_EQ(seen.subject, c.subject);
    }
}

TEST(PresentedCertificate, ReadsAnEndOfValidityInTheYear9999) {
    test::Scratch dir("trust-certificate");
    // X.509 writes dates from 2050 on as GeneralizedTime and earlier ones as UTCTime, so this
    // takes another encoding than the 2030 default. A signed 64-bit count of nanoseconds since
    // 1970 ends in 2262, so not_after needs a coarser unit to hold this date.
    const auto seen = PresentedCertificate::from_der(made(dir, "'rdp'", "9999-12-31T23:59:59"));
    ASSERT_TRUE(seen.not_after.has_value());
    EXPECT_EQ(*seen.not_after,
              sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) + seconds(59));
}

TEST(ShownSubject, LeavesNothingOfHiddenOrBlankText) {
    const struct {
        const char* what;
        std::string rendered;
        std::optional<std::string> shown;
    } cases[] = {
        {"control characters only", "\x01\x02\x1f\x7f", std::nullopt},
        {"spaces only", "   ", std::nullopt},
        {"empty", "", std::nullopt},
        {"spaces around", "  CN=x  ", "CN=x"},
        {"1024 characters exactly", std::string(1024, 'x'), std::string(1024, 'x')},
        {"1025 characters", std::string(1025, 'x'), std::string(1024, 'x')},
        // Characters, not bytes: 1030 two-byte letters keep 1024 of them.
        {"two-byte characters",
         [] {
             // 1030 letters are 2060 bytes, and the expected 1024 letters are 2048. A cut at 1024
             // bytes would leave only 512 letters.
             std::string s;
             for (int i = 0; i < 1030; ++i)
                 s += "\xc3\xa9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 1024; ++i)
                 s += "\xc3\xa9";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty string is not equal to nullopt here, so text with nothing left to show has to
        // come back as no subject at all.
        EXPECT_EQ(shown_subject(c.rendered), c.shown);
    }
}

}  // namespace
}  // namespace hub::fleet::trust::certificate
