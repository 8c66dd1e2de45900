#include "fleet/ssh/sign_in.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fleet/ssh/probe.hpp"
#include "fleet/trust/tools.hpp"
#include "testing/async.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::ssh::probe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using credentials::secret::Secret;
using credentials::ssh::SshSecret;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;
using trust::public_key::PublicKey;

constexpr std::chrono::milliseconds kLimit = 10s;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PublicKey host_key(const SshdHost& sshd) {
    const std::string line = sshd.host_key_line("ecdsa");
    const auto first = line.find(' ') + 1;
    return *PublicKey::from_base64(line.substr(first, line.find(' ', first) - first));
}

SshSecret password(std::string_view text) {
    return SshSecret(credentials::ssh::Password{Secret(text)});
}

SshSecret key(const std::string& text, std::optional<std::string> passphrase = std::nullopt) {
    credentials::ssh::Key k{Secret(text), std::nullopt};
    if (passphrase) {
        k.passphrase = Secret(*passphrase);
    }
    return SshSecret(std::move(k));
}

SignInOutcome probe(const SshdHost& sshd, const PublicKey& expected, const std::string& user,
                    const SshSecret& secret) {
    return pelko::testing::run_async([&](asio::any_io_executor) {
        return sign_in(sshd.address(), sshd.port(), {}, kLimit, expected, user, secret);
    });
}

// A key pair made by ssh-keygen.
struct UserKey {
    std::string private_text;
    std::string public_line;
};
UserKey user_key(const trust::test::Scratch& dir, const std::string& name,
                 const std::string& options) {
    const std::string file = dir.path(name);
    trust::test::shell("ssh-keygen -q " + options + " -f " + file);
    return {read_text(file), read_text(file + ".pub")};
}

bool signed_in(const SignInOutcome& o) {
    return std::holds_alternative<SignedIn>(o);
}

std::optional<SshError> error_of(const SignInOutcome& o) {
    if (const auto* e = std::get_if<SshError>(&o)) {
        return *e;
    }
    return std::nullopt;
}

TEST(SignInProbe, SignsInWithAPasswordAndEndsWithADisconnect) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}});
    EXPECT_TRUE(signed_in(probe(sshd, host_key(sshd), "alice", password("correct horse"))));
    EXPECT_TRUE(sshd.wait_for_log("Accepted password for alice")) << sshd.log();
    EXPECT_TRUE(sshd.wait_for_log("method password")) << sshd.log();
    EXPECT_EQ(sshd.log().find("method none"), std::string::npos) << sshd.log();
    EXPECT_TRUE(
        sshd.wait_for_log("Received disconnect from " + sshd.host().peer_address() + " port"))
        << sshd.log();

    EXPECT_EQ(error_of(probe(sshd, host_key(sshd), "alice", password("wrong"))),
              SshError::CredentialRefused);
    EXPECT_TRUE(sshd.wait_for_log(":11: Bye Bye")) << sshd.log();
}

TEST(SignInProbe, AnswersKeyboardInteractiveWhenThePasswordMethodIsOff) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}},
                              .config = {"PasswordAuthentication no"}});
    EXPECT_TRUE(signed_in(probe(sshd, host_key(sshd), "alice", password("correct horse"))))
        << sshd.log();
    EXPECT_TRUE(sshd.wait_for_log("Accepted keyboard-interactive/pam for alice")) << sshd.log();
}

TEST(SignInProbe, SendsNoCredentialToAnotherKey) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}});
    const auto other = *PublicKey::from_base64(
        "AAAAC3NzaC1lZDI1NTE5AAAAIJdD5VMDHfQ4w4B3lTMNPWQZFMR+K5JMYgb9B8mdcIR5");
    auto outcome = probe(sshd, other, "alice", password("correct horse"));
    ASSERT_TRUE(std::holds_alternative<OtherKey>(outcome));
    EXPECT_EQ(std::get<OtherKey>(outcome).key, host_key(sshd));
    EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
}

TEST(SignInProbe, SignsInWithKeysAndRefusesUnreadableOnesUnsent) {
    PELKO_SKIP_UNLESS_ROOT();
    trust::test::Scratch dir("ssh-user-keys");
    const UserKey rsa = user_key(dir, "rsa", "-N '' -t rsa -b 3072");
    const UserKey locked = user_key(dir, "locked", "-N 'open sesame' -t ed25519");
    SshdHost sshd(SshdOptions{
        .users = {{.name = "alice", .authorized_keys = {rsa.public_line, locked.public_line}}}});
    // An RSA key counts only with a SHA-2 signature: sshd 9 refuses SHA-1.
    EXPECT_TRUE(signed_in(probe(sshd, host_key(sshd), "alice", key(rsa.private_text))))
        << sshd.log();
    EXPECT_TRUE(sshd.wait_for_log("Accepted publickey for alice")) << sshd.log();
    EXPECT_TRUE(
        signed_in(probe(sshd, host_key(sshd), "alice", key(locked.private_text, "open sesame"))));

    const std::string before = sshd.log();
    for (const auto& passphrase :
         {std::optional<std::string>(), std::optional<std::string>("no")}) {
        EXPECT_EQ(
            error_of(probe(sshd, host_key(sshd), "alice", key(locked.private_text, passphrase))),
            SshError::UnreadableKey);
    }
    const std::string after = sshd.log().substr(before.size());
    EXPECT_EQ(after.find("method publickey"), std::string::npos) << after;
}

}  // namespace
}  // namespace hub::fleet::ssh::probe
