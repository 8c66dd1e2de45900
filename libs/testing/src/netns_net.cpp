/*
 * Builds a small network of Linux network namespaces: a router in the middle and each host on a
 * veth pair of its own, so that what hosts send each other passes through the router. The
 * constructor lists its shell commands, arms the clean-up that outlives a crash, and only then
 * runs them. Cuts, loss and rate limits are applied in the router alone; cuts and loss are kept as
 * state from which the whole rule set is written anew at each change.
 */
#include "testing/netns_net.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace pelko::testing {

namespace {

std::atomic<int> next_net{0};

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// Each host has a /30 of its own, four addresses of which two are usable: for host 2 the block
// starts at .8, the router takes .9 and the host .10.
std::string router_address(int i) {
    return fmt::format("198.51.100.{}", 4 * i + 1);
}

}  // namespace

NetnsNet::NetnsNet(int hosts) {
    if (hosts < 2 || hosts > 62) {
        ADD_FAILURE() << "a test network has 2 to 62 hosts";
        throw std::runtime_error("a test network has 2 to 62 hosts");
    }
    const auto pid = ::getpid();
    const int k = next_net++;
    router_ = fmt::format("pelko-{}-r{}", pid, k);
    std::vector<std::string> steps = {
        fmt::format("ip netns add {}", router_),
        fmt::format("ip -n {} link set lo up", router_),
        fmt::format("ip netns exec {} sysctl -qw net.ipv4.ip_forward=1", router_),
    };
    for (int i = 0; i < hosts; ++i) {
        const std::string host = fmt::format("pelko-{}-r{}h{}", pid, k, i);
        const std::string outer = fmt::format("pk{}r{}o{}", pid, k, i);
        const std::string inner = fmt::format("pk{}r{}i{}", pid, k, i);
        names_.push_back(host);
        links_.push_back(outer);
        steps.push_back(fmt::format("ip netns add {}", host));
        steps.push_back(fmt::format("ip -n {} link set lo up", host));
        steps.push_back(fmt::format("ip -n {} link add {} type veth peer name {} netns {}", router_,
                                    outer, inner, host));
        steps.push_back(
            fmt::format("ip -n {} addr add {}/30 dev {}", router_, router_address(i), outer));
        steps.push_back(fmt::format("ip -n {} link set {} up", router_, outer));
        steps.push_back(fmt::format("ip -n {} addr add {}/30 dev {}", host, address(i), inner));
        steps.push_back(fmt::format("ip -n {} link set {} up", host, inner));
        steps.push_back(fmt::format("ip -n {} route add default via {}", host, router_address(i)));
    }
    std::string removal;
    for (const auto& ns : names_) {
        removal += fmt::format(
            "ip netns pids {0} 2>/dev/null | xargs -r kill -9; ip netns del {0} "
            "2>/dev/null; ",
            ns);
    }
    removal += fmt::format(
        "ip netns pids {0} 2>/dev/null | xargs -r kill -9; ip netns del {0} "
        "2>/dev/null",
        router_);
    // Set before the first step, so that a process killed half way through still has its
    // namespaces removed.
    aftercare_.emplace(removal);
    for (const auto& step : steps) {
        auto r = run_command(step);
        if (r.status != 0) {
            const std::string message =
                fmt::format("making test network {} failed at `{}`: {}", router_, step, r.output);
            // A constructor that throws gets no destructor call, so what the earlier steps made is
            // taken down here.
            undo();
            ADD_FAILURE() << message;
            throw std::runtime_error(message);
        }
    }
    apply_rules();
}

NetnsNet::~NetnsNet() {
    for (pid_t pid : children_) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    undo();
}

// Errors are ignored, because after a failed construction some of these may not exist. The veth
// pairs go with their namespaces, and the watcher is dismissed only once the rest is done.
void NetnsNet::undo() {
    for (const auto& h : names_) {
        run_command(fmt::format("ip netns del {} 2>/dev/null", h));
    }
    run_command(fmt::format("ip netns del {} 2>/dev/null", router_));
    aftercare_.reset();
}

std::string NetnsNet::address(int host) const {
    return fmt::format("198.51.100.{}", 4 * host + 2);
}

CommandResult NetnsNet::run(int host, const std::string& command) const {
    return run_command(
        fmt::format("ip netns exec {} sh -c {}", names_.at(host), shell_quoted(command)));
}

pid_t NetnsNet::spawn(int host, const std::string& command) {
    const std::string ns = names_.at(host);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "sh", "-c", command.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    children_.push_back(pid);
    return pid;
}

void NetnsNet::stop(pid_t pid) {
    // Forgotten first, so that the destructor does not signal a pid that has been reaped and
    // perhaps given to another process.
    std::erase(children_, pid);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The flush and the new table load as one nft transaction, so no packet meets a half-written rule
// set.
void NetnsNet::apply_rules() {
    std::string rules =
        "flush ruleset\ntable inet pelko {\n chain forward {\n"
        "  type filter hook forward priority 0; policy accept;\n";
    for (const auto& [a, b] : cuts_) {
        rules += fmt::format("  ip saddr {} ip daddr {} drop\n", address(a), address(b));
        rules += fmt::format("  ip saddr {} ip daddr {} drop\n", address(b), address(a));
    }
    if (loss_ > 0) {
        // Each forwarded packet draws a number from 0 to 99. With loss_ at 10 the draws 0 to 9
        // drop it, so about 19 of 100 round trips lose a packet on one of the two ways.
        rules += fmt::format("  numgen random mod 100 < {} drop\n", loss_);
    }
    rules += " }\n}\n";
    auto r = run_command(
        fmt::format("printf '%s' {} | ip netns exec {} nft -f -", shell_quoted(rules), router_));
    if (r.status != 0) {
        ADD_FAILURE() << "the test network's rules did not apply: " << r.output;
    }
}

void NetnsNet::cut(int a, int b) {
    // cut(3, 1) and uncut(1, 3) must name the same pair, so the smaller number goes first.
    cuts_.insert({std::min(a, b), std::max(a, b)});
    apply_rules();
}

void NetnsNet::uncut(int a, int b) {
    cuts_.erase({std::min(a, b), std::max(a, b)});
    apply_rules();
}

void NetnsNet::lose(int percent) {
    loss_ = percent;
    apply_rules();
}

// The limit sits on the router's end of each link, and tbf shapes what leaves there, so it bounds
// what each host receives. Zero or less takes it off; the trailing true covers a link that had
// none.
void NetnsNet::rate(int mbit) {
    for (const auto& link : links_) {
        const std::string command =
            mbit > 0 ? fmt::format(
                           "ip netns exec {} tc qdisc replace dev {} root tbf rate {}mbit "
                           "burst 64kb latency 50ms",
                           router_, link, mbit)
                     : fmt::format("ip netns exec {} tc qdisc del dev {} root 2>/dev/null; true",
                                   router_, link);
        auto r = run_command(command);
        if (r.status != 0) {
            ADD_FAILURE() << "the rate limit did not apply: " << r.output;
        }
    }
}

}  // namespace pelko::testing
