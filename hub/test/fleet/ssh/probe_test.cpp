/*
 * Tests reading a server's host key without signing in. One test compares the key with what the
 * server's files and ssh-keygen say; the others check which error comes back when no host key
 * algorithm is shared or the host is not reached at all. The server's log serves as the second
 * witness of how far each attempt got.
 */
#include "fleet/ssh/probe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/async.hpp"
#include "testing/sshd.hpp"

namespace hub::fleet::ssh::probe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelko::testing::SshdHost;
using pelko::testing::SshdOptions;

constexpr std::chrono::milliseconds kLimit = 10s;

// Fields count from 0 and end at a single space or a line break: in "a b c", index 1 moves `at` to
// 2 and gives "b". For the last field of a line without a line break, substr stops at the end of
// the text.
std::string field(const std::string& line, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < index; ++i) {
        at = line.find(' ', at) + 1;
    }
    return line.substr(at, line.find_first_of(" \n", at) - at);
}

// The names in `names` stand for their addresses: "nowhere.invalid" for
// none, so that the test asks no name server about it.
std::expected<trust::public_key::PublicKey, SshError> read(std::string host, std::uint16_t port,
                                                           targets::AddressPolicy policy = {},
                                                           targets::Overrides names = {
                                                               {"nowhere.invalid", {}}}) {
    // The result is filled inside the coroutine and starts empty. run_async() returns once the
    // coroutine has ended, so it can be dereferenced below.
    std::optional<std::expected<trust::public_key::PublicKey, SshError>> out;
    pelko::testing::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
        out = co_await read_host_key(host, port, policy, kLimit, names);
    });
    return std::move(*out);
}

TEST(ReadHostKey, GivesTheFirstKeyOfTheHubsListAsTheServerHoldsIt) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{});
    auto key = read(sshd.address(), sshd.port());
    ASSERT_TRUE(key.has_value()) << sshd.log();
    const std::string line = sshd.host_key_line("ecdsa");
    EXPECT_EQ(key->algorithm(), "ecdsa-sha2-nistp256");
    EXPECT_EQ(key->base64(), field(line, 1));
    // ssh-keygen works out the fingerprint independently from the server's key file. It prints the
    // key size first and the fingerprint second, hence field 1.
    const auto printed = pelko::testing::run_command("ssh-keygen -l -E sha256 -f " +
                                                     sshd.path("ssh_host_ecdsa_key.pub"));
    EXPECT_EQ(trust::public_key::Fingerprint::of_key(key->blob()).text(), field(printed.output, 1));
    // Nothing but the key exchange: no sign-in was asked for.
    EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
}

// Both servers are limited to algorithms missing from the hub's offer, so the two sides have
// nothing in common and the connection ends as Lost.
TEST(ReadHostKey, CompletesNoKeyExchangeWithoutASha2OrModernKey) {
    PELKO_SKIP_UNLESS_ROOT();
    const struct {
        const char* what;
        SshdOptions options;
    } cases[] = {
        {"RSA signing with SHA-1 only", SshdOptions{.config = {"HostKeyAlgorithms ssh-rsa"}}},
        {"a DSA key only",
         SshdOptions{.host_keys = {"dsa"}, .config = {"HostKeyAlgorithms ssh-dss"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SshdHost sshd(c.options);
        auto key = read(sshd.address(), sshd.port());
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), SshError::Lost);
        // Lost alone would not tell why the exchange failed. The server logs the client's offer
        // when nothing matches, which pins down the exact list and its order; the wait allows for
        // a log line written after the client has returned.
        EXPECT_TRUE(sshd.wait_for_log(
            "Their offer: ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
            "ssh-ed25519,rsa-sha2-512,rsa-sha2-256"))
            << sshd.log();
    }
}

TEST(ReadHostKey, EndsBeforeAnySshTrafficWhenTheHostCannotBeReached) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{});
    targets::AddressPolicy denied({{*scalars::parse_ip("198.51.100.0"), 24}});
    const struct {
        const char* what;
        std::string host;
        std::uint16_t port;
        targets::AddressPolicy policy;
        SshError error;
    } cases[] = {
        {"a name that does not resolve", "nowhere.invalid", 22, {}, SshError::Unresolved},
        {"an address the policy refuses", sshd.address(), sshd.port(), denied,
         SshError::RefusedTarget},
        {"a name of an address the policy refuses", "sshd.test", sshd.port(), denied,
         SshError::RefusedTarget},
        {"a port nobody listens on", sshd.address(), 2222, {}, SshError::Unreachable},
    };
    // An empty list makes a name unresolvable. "sshd.test" stands for the server's real address,
    // which shows that the policy is applied to the address behind a name and not just to a
    // literal one.
    const targets::Overrides names{{"nowhere.invalid", {}},
                                   {"sshd.test", {*scalars::parse_ip(sshd.address())}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto key = read(c.host, c.port, c.policy, names);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), c.error);
    }
    // Checked once after the loop, so it covers all four cases: not one of them may have reached
    // the SSH port.
    EXPECT_EQ(sshd.log().find("Connection from"), std::string::npos) << sshd.log();
}

}  // namespace
}  // namespace hub::fleet::ssh::probe
