// The certificate pin: the SHA-256 of the leaf's DER, whatever the chain
// says; any certificate when the operator said so; and the subject key
// that must parse either way.

#include "rdp/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rdp/opening.hpp"

namespace {

using namespace gateway::rdp;
using gateway::handshake::AnyCertificate;
using gateway::handshake::Pinned;

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (p && !std::feof(p)) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, p);
        out.append(buffer, n);
    }
    if (p) {
        ::pclose(p);
    }
    return out;
}

struct Certificates : ::testing::Test {
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/pelko-rdp-cert-XXXXXX";
        dir = ::mkdtemp(pattern);
        const std::string make = "python3 " + std::string(PELKO_SOURCE_DIR) +
                                 "/gateway/test/support/make_certificate.py";
        run("cd " + dir +
            " && openssl genrsa -out key.pem 2048 2>/dev/null && openssl genrsa -out "
            "key2.pem 2048 2>/dev/null && " +
            make + " key.pem leaf.pem leaf.test -40 -30 && " + make +
            " key.pem again.pem leaf.test 0 1 && " + make + " key2.pem other.pem other 0 1");
        leaf = read("leaf.pem");
        again = read("again.pem");
        other = read("other.pem");
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }
    static std::string read(const std::string& name) {
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static Pinned pin(const std::string& pem) {
        auto der = certificate::leaf(pem);
        Pinned out{};
        unsigned int n = 0;
        EVP_Digest(der->data(), der->size(), out.data(), &n, EVP_sha256(), nullptr);
        return out;
    }
    static inline std::string dir, leaf, again, other;
};

TEST_F(Certificates, OnlyTheLeafsDigestCounts) {
    ASSERT_FALSE(leaf.empty());
    EXPECT_TRUE(certificate::accepted(leaf, pin(leaf))) << "expired, and still the pinned one";
    EXPECT_FALSE(certificate::accepted(again, pin(leaf))) << "the same key in another certificate";
    // A chain: the leaf first. A pin of the intermediate never matches.
    EXPECT_TRUE(certificate::accepted(leaf + other, pin(leaf)));
    EXPECT_FALSE(certificate::accepted(leaf + other, pin(other)));
    EXPECT_TRUE(certificate::accepted(other, AnyCertificate{}));
    EXPECT_FALSE(certificate::accepted("", AnyCertificate{}));
}

TEST_F(Certificates, TheSubjectKeyMustParse) {
    auto der = certificate::leaf(leaf);
    ASSERT_TRUE(der);
    auto key = certificate::public_key(*der);
    ASSERT_TRUE(key);
    EXPECT_GT(key->size(), 256u);  // an RSA-2048 public key, without its algorithm
    EXPECT_EQ((*key)[0], 0x30);
    auto broken = *der;
    broken.resize(broken.size() / 2);
    EXPECT_FALSE(certificate::public_key(broken));
    // PEM around bytes that are no certificate: refused even with Any.
    const std::string junk =
        "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n";
    EXPECT_FALSE(certificate::accepted(junk, AnyCertificate{}));
}

TEST(RdpOpening, ClassifiesFailuresByHowFarTheOpeningWent) {
    using opening::Marks;
    using opening::OpenFailure;
    struct Case {
        const char* name;
        Marks marks;
        std::uint32_t error;
        OpenFailure want;
    };
    Marks nothing;
    Marks failed;
    failed.answered = failed.negotiation_failed = true;
    Marks confirmed;
    confirmed.answered = true;
    Marks mismatch = confirmed;
    mismatch.selected_offered = false;
    Marks tls = confirmed;
    tls.certificate_seen = true;
    Marks refused = tls;
    refused.certificate_refused = true;
    Marks sent = tls;
    sent.credentials_sent = true;
    Marks accepted = sent;
    accepted.credentials_accepted = true;
    Marks redirected = tls;
    redirected.redirected = true;
    redirected.certificate_refused = true;
    constexpr std::uint32_t transport = 0x2000D, logon = 0x20014, wrong = 0x20015, denied = 0x20016,
                            other = 0x20006;
    const Case cases[] = {
        {"nothing came back", nothing, transport, OpenFailure::NotRdp},
        {"a negotiation failure", failed, 0x2000C, OpenFailure::SecurityRefused},
        {"a protocol that was not offered", mismatch, 0x2000C, OpenFailure::SecurityRefused},
        {"the TLS handshake failed", confirmed, 0x20008, OpenFailure::SignInUnfinished},
        {"another certificate", refused, 0x20008, OpenFailure::CertificateRefused},
        {"a logon failure", tls, logon, OpenFailure::SignInRefused},
        {"a wrong password", tls, wrong, OpenFailure::SignInRefused},
        {"access denied", tls, denied, OpenFailure::SignInRefused},
        {"closed before the credentials", tls, transport, OpenFailure::SignInUnfinished},
        {"closed on the credentials", sent, transport, OpenFailure::SignInRefused},
        {"closed after they were taken", accepted, transport, OpenFailure::SignInUnfinished},
        {"anything else", tls, other, OpenFailure::SignInUnfinished},
        {"a redirection", redirected, other, OpenFailure::SignInUnfinished},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opening::classify(c.marks, c.error), c.want) << c.name;
    }
}

}  // namespace
