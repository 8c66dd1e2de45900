#include "testing/sshd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace pelko::testing {
namespace {

using namespace std::chrono_literals;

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

// Making an account anywhere on the machine (another test's useradd and
// userdel write new account files and rename them into place) leaves the
// server its own accounts.
TEST(SshdHost, KeepsItsAccountsWhenTheMachineMakesOne) {
    PELKO_SKIP_UNLESS_ROOT();
    SshdHost sshd(SshdOptions{.users = {{.name = "alice", .password = "correct horse"}}});
    const std::string user = "pelko-sshd-" + std::to_string(::getpid());
    // The account files' lock may be another's for a moment.
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool made = false;
    while (!made && std::chrono::steady_clock::now() < until) {
        made = run_command("useradd --system --no-create-home --shell /usr/sbin/nologin " + user)
                   .status == 0;
    }
    ASSERT_TRUE(made);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < until + 10s) {
        gone = run_command("userdel " + user).status == 0;
    }
    EXPECT_TRUE(gone);
    const std::string inside = "nsenter -t $(cat " + sshd.path("sshd.pid") + ") -m ";
    for (const char* database : {"passwd", "shadow", "group"}) {
        SCOPED_TRACE(database);
        EXPECT_EQ(sshd.host().run(inside + "getent " + database + " alice").status, 0);
    }
}

}  // namespace
}  // namespace pelko::testing
