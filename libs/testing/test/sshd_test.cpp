#include "testing/sshd.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelko::testing {
namespace {

// The middle field of a public-key line.
std::string key_of(const std::string& line) {
    const auto first = line.find(' ');
    const auto second = line.find_first_of(" \n", first + 1);
    return line.substr(first + 1, second - first - 1);
}

TEST(SshdHost, ServesItsOwnHostKeysAndLogsConnections) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}});
    auto scanned = run_command("ssh-keyscan -T 5 -t ed25519 " + sshd.address() + " 2>/dev/null");
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_EQ(key_of(scanned.output.substr(scanned.output.find(' ') + 1)),
              key_of(sshd.host_key_line("ed25519")));
    EXPECT_TRUE(sshd.wait_for_log("Connection from " + sshd.host().peer_address())) << sshd.log();
    // The account exists for the server only.
    EXPECT_NE(run_command("getent passwd alice").status, 0);
    EXPECT_EQ(sshd.host()
                  .run("nsenter -t $(cat " + sshd.path("sshd.pid") + ") -m getent passwd alice")
                  .status,
              0);
}

}  // namespace
}  // namespace pelko::testing
