// Which relays are this computer's, judged in a network namespace whose
// interfaces the test makes, so that the answer does not hang on how the
// machine running the test happens to be set up.

#include "relay_address.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/netns.hpp"

namespace local_hub = pelko::local_hub;
namespace netns = pelko::testing;

namespace {

// The answers of on_this_computer for each relay, asked from inside the
// namespace `name` by a child process (a thread of this one cannot leave
// its namespace for good): one byte a relay, '1' for this computer's.
std::string asked_inside(const std::string& name, const std::vector<std::string>& relays) {
    int out[2];
    if (::pipe(out) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            ::_exit(2);
        }
        std::string answers;
        for (const auto& relay : relays) {
            answers += local_hub::on_this_computer(relay) ? '1' : '0';
        }
        const bool written =
            ::write(out[1], answers.data(), answers.size()) == static_cast<ssize_t>(answers.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(out[1]);
    std::string got;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the child failed with " + std::to_string(status);
    }
    return got;
}

// A computer with several interfaces of each family: an address on any of
// them, first, middle or last, is this computer's, and one on none is not.
TEST(RelayAddress, TellsAnAddressOnAnyOfSeveralInterfacesAsThisComputers) {
    PELKO_SKIP_UNLESS_ROOT();
    netns::NetnsHost host;
    // Three interfaces after the host's own link (each one end of a pair
    // inside the namespace: nothing is sent from them), each with an IPv4
    // and an IPv6 address, the middle one with a second IPv4 address.
    const char* setup[] = {
        "ip -n {ns} link add d1 type veth peer name p1 && ip -n {ns} link set d1 up && "
        "ip -n {ns} link set p1 up && "
        "ip -n {ns} addr add 192.0.2.1/32 dev d1 && "
        "ip -n {ns} addr add 2001:db8:1::1/128 dev d1 nodad",
        "ip -n {ns} link add d2 type veth peer name p2 && ip -n {ns} link set d2 up && "
        "ip -n {ns} link set p2 up && "
        "ip -n {ns} addr add 192.0.2.2/32 dev d2 && ip -n {ns} addr add 192.0.2.22/32 dev d2 && "
        "ip -n {ns} addr add 2001:db8:2::1/128 dev d2 nodad",
        "ip -n {ns} link add d3 type veth peer name p3 && ip -n {ns} link set d3 up && "
        "ip -n {ns} link set p3 up && "
        "ip -n {ns} addr add 192.0.2.3/32 dev d3 && "
        "ip -n {ns} addr add 2001:db8:3::1/128 dev d3 nodad",
    };
    for (std::string command : setup) {
        for (auto at = command.find("{ns}"); at != std::string::npos; at = command.find("{ns}")) {
            command.replace(at, 4, host.name());
        }
        const auto done = netns::run_command(command);
        ASSERT_EQ(done.status, 0) << command << "\n" << done.output;
    }
    struct Case {
        std::string relay;
        bool here;
    };
    const std::vector<Case> cases = {
        {host.address() + ":7000", true},  // the host's own link, the first
        {"192.0.2.1:7000", true},
        {"192.0.2.2", true},
        {"192.0.2.22:7000", true},
        {"192.0.2.3:7000", true},  // the last
        {"[2001:db8:1::1]:7000", true},
        {"2001:db8:2::1", true},
        {"[2001:db8:3::1]:7000", true},
        {"127.0.0.1:7000", true},
        {"192.0.2.4:7000", false},
        {host.peer_address() + ":7000", false},  // the other end of the link
        {"[2001:db8:4::1]:7000", false},
        {"[2001:db8:1::2]:7000", false},
    };
    std::vector<std::string> relays;
    std::string expected;
    for (const auto& c : cases) {
        relays.push_back(c.relay);
        expected += c.here ? '1' : '0';
    }
    const std::string got = asked_inside(host.name(), relays);
    ASSERT_EQ(got.size(), expected.size()) << got;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << cases[i].relay;
    }
}

}  // namespace
