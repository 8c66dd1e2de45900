/*
 * Tests signing in to a server with a password or a private key, given the host key expected of
 * it. An attempt ends as signed in, as another host key or as an SSH error, and the server's log
 * confirms which methods were tried. The last test searches the process's memory for remains of
 * the private key, so it handles the key text with care from the moment it is read.
 */
#include "fleet/ssh/sign_in.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "fleet/ssh/probe.hpp"
#include "fleet/trust/tools.hpp"
#include "testing/async.hpp"
#include "testing/memory.hpp"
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

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the ECDSA key because that is the one the server presents to the hub; expecting another of
// its keys would end in OtherKey. The base64 text is the second field of the line.
PublicKey host_key(const SshdHost& sshd) {
    const std::string line = sshd.host_key_line("ecdsa");
    const auto first = line.find(' ') + 1;
    return *PublicKey::from_base64(line.substr(first, line.find(' ', first) - first));
}

SshSecret password(std::string_view text) {
    return SshSecret(credentials::ssh::Password{Secret(text)});
}

// No passphrase and a wrong one are different inputs, and the tests use both on a locked key.
SshSecret key(const std::string& text, std::optional<std::string> passphrase = std::nullopt) {
    credentials::ssh::Key k{Secret(text), std::nullopt};
    if (passphrase) {
        k.passphrase = Secret(*passphrase);
    }
    return SshSecret(std::move(k));
}

// Blocks until the sign-in has ended, so the key, user and secret may be captured by reference.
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
// The options go into a shell command as they are, so quoting such as 'open sesame' is the
// shell's. They have to include -N, or ssh-keygen would ask for a passphrase.
UserKey user_key(const trust::test::Scratch& dir, const std::string& name,
                 const std::string& options) {
    const std::string file = dir.path(name);
    trust::test::shell("ssh-keygen -q " + options + " -f " + file);
    return {read_text(file), read_text(file + ".pub")};
}

bool signed_in(const SignInOutcome& o) {
    return std::holds_alternative<SignedIn>(o);
}

// Gives nothing both for a sign-in and for another host key, so comparing it with an error rules
// out those two outcomes as well.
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
    // The first request has to carry the password, with no "none" request ahead of it to ask for
    // the methods. The waits above make sure that the log has reached the sign-in before this
    // looks for something absent.
    EXPECT_EQ(sshd.log().find("method none"), std::string::npos) << sshd.log();
    EXPECT_TRUE(
        sshd.wait_for_log("Received disconnect from " + sshd.host().peer_address() + " port"))
        << sshd.log();

    EXPECT_EQ(error_of(probe(sshd, host_key(sshd), "alice", password("wrong"))),
              SshError::CredentialRefused);
    // 11 is the SSH reason code for a disconnect by the application, so the client takes leave and
    // does not just drop the connection.
    EXPECT_TRUE(sshd.wait_for_log(":11: Bye Bye")) << sshd.log();
}

TEST(SignInProbe, AnswersKeyboardInteractiveWhenThePasswordMethodIsOff) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}},
                              .config = {"PasswordAuthentication no"}});
    // The same password secret is used as for the password method. The log line has to name
    // keyboard-interactive, which shows that the sign-in did not go through the method that is
    // switched off.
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
    // This has to stop the test on failure, since std::get below throws when the outcome holds
    // something else. The outcome carries the key the server did present, not the expected one.
    ASSERT_TRUE(std::holds_alternative<OtherKey>(outcome));
    EXPECT_EQ(std::get<OtherKey>(outcome).key, host_key(sshd));
    EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
}

TEST(SignInProbe, SignsInWithKeysAndRefusesUnreadableOnesUnsent) {
    PELKO_SKIP_UNLESS_ROOT();
    trust::test::Scratch dir("ssh-user-keys");
    const UserKey rsa = user_key(dir, "rsa", "-N '' -t rsa -b 3072");
    // Both public keys are authorized on the server, so the refusals further down can only come
    // from the passphrase.
    const UserKey locked = user_key(dir, "locked", "-N 'open sesame' -t ed25519");
    SshdHost sshd(SshdOptions{
        .users = {{.name = "alice", .authorized_keys = {rsa.public_line, locked.public_line}}}});
    // An RSA key counts only with a SHA-2 signature: sshd 9 refuses SHA-1.
    EXPECT_TRUE(signed_in(probe(sshd, host_key(sshd), "alice", key(rsa.private_text))))
        << sshd.log();
    EXPECT_TRUE(sshd.wait_for_log("Accepted publickey for alice")) << sshd.log();
    EXPECT_TRUE(
        signed_in(probe(sshd, host_key(sshd), "alice", key(locked.private_text, "open sesame"))));

    // The successful sign-ins above already logged "method publickey", so only the text added
    // after this point is searched. A key that cannot be unlocked has to be turned down on the
    // hub's side, without a publickey request.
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

// The sign-in's own copy of a private key is zeroed once the sign-in has
// ended, signed in or refused. The SSH library keeps a copy of an OpenSSH
// key's base64 text of its own, without the line breaks: the texts looked
// for span one.
TEST(SignInProbe, LeavesNoCopyOfTheKeyTextOnceEnded) {
    PELKO_SKIP_UNLESS_ROOT();
    trust::test::Scratch dir("key-copies");
    // A PEM key: libssh keeps copies of an OpenSSH-format key's text (the
    // README says so).
    trust::test::shell("ssh-keygen -q -t ecdsa -m PEM -N '' -f " + dir.path("id"));
    // Read into room of its own size and masked at once: the plain text is
    // then only where the sign-in puts it.
    std::string masked;
    {
        // Plain open() and read() fill one buffer of the file's exact size. A file stream could
        // leave a plain copy in its own buffer, which the search would then find.
        const int fd = ::open(dir.path("id").c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ASSERT_TRUE(fd >= 0 && ::fstat(fd, &st) == 0);
        masked.resize(static_cast<std::size_t>(st.st_size));
        const auto got = ::read(fd, masked.data(), masked.size());
        ::close(fd);
        ASSERT_EQ(got, st.st_size);
        // XOR with the mask hides the text in place, and append_unmasked() undoes it later. The
        // search patterns are kept masked too, so they do not count as copies themselves.
        for (char& c : masked) {
            c = static_cast<char>(c ^ pelko::testing::kMask);
        }
    }
    // Each line break of the key's body with 24 characters either side.
    const char newline = static_cast<char>('\n' ^ pelko::testing::kMask);
    std::vector<std::string> spans;
    for (std::size_t at = masked.find(newline); at != std::string::npos;
         at = masked.find(newline, at + 1)) {
        // A span is 24 characters, the line break and 24 more, 49 in all: a break at 100 takes 76
        // to 124 and needs a text of at least 125. Spans with a second break or a dash are left
        // out; the dash excludes the BEGIN and END lines, which are no secret.
        if (at >= 24 && at + 25 <= masked.size()) {
            const std::string span = masked.substr(at - 24, 49);
            if (std::count(span.begin(), span.end(), newline) == 1 &&
                span.find(static_cast<char>('-' ^ pelko::testing::kMask)) == std::string::npos) {
                spans.push_back(span);
            }
        }
    }
    // Without any spans the memory check below would pass with nothing looked for.
    ASSERT_GE(spans.size(), 2u);
    SshdHost sshd(SshdOptions{
        .users = {{.name = "alice", .authorized_keys = {read_text(dir.path("id.pub"))}}}});
    // "alice" has the key authorized and "nobody" does not, so the loop covers both a successful
    // and a refused sign-in.
    for (const char* user : {"alice", "nobody"}) {
        SCOPED_TRACE(user);
        {
            std::string plain;
            // Room for the whole text is reserved up front. If the string grew while being filled,
            // it would move and leave plain pieces in the freed memory.
            plain.reserve(masked.size());
            pelko::testing::append_unmasked(plain, masked);
            SshSecret secret(credentials::ssh::Key{Secret(std::string_view(plain)), std::nullopt});
            // Wiped before the sign-in starts, over the whole capacity. explicit_bzero is used
            // because the compiler may drop a plain memset on memory that is not read again.
            explicit_bzero(plain.data(), plain.capacity());
            EXPECT_EQ(signed_in(probe(sshd, host_key(sshd), user, secret)),
                      std::string_view(user) == "alice");
        }
        // The search comes after the block above has ended, because `secret` holds the key text
        // itself and has to be destroyed first.
        for (const auto& span : spans) {
            EXPECT_EQ(pelko::testing::copies_in_memory(span), 0u);
        }
    }
}

}  // namespace
}  // namespace hub::fleet::ssh::probe
