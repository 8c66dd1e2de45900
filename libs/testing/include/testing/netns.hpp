#pragma once

// Test hosts in network namespaces: each host is a namespace joined to the
// test's own namespace by a veth pair, with addresses in 198.51.100.0/24, so
// a test can reach "another machine" without leaving this one. Needs root;
// tests call PELKO_SKIP_UNLESS_ROOT() first. A host goes with its test
// process, however that process ends.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::testing {

bool running_as_root();

#define PELKO_SKIP_UNLESS_ROOT()                                                         \
    do {                                                                                 \
        if (!::pelko::testing::running_as_root()) {                                      \
            GTEST_SKIP() << "needs root for network namespaces (run the tests as root)"; \
        }                                                                                \
    } while (0)

struct CommandResult {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string output;  // standard output and error together
};

// Runs a shell command in the test's namespace, blocking.
CommandResult run_command(const std::string& command);

// Put before the command that starts an X server inside a host. Every
// host's X server takes display :0 (-displayfd picks the first display whose
// abstract socket is free, and each namespace has sockets of its own), and an
// X server compiles its keymap into /var/lib/xkb/server-<display>.xkm, reads
// it back and removes it, at its start and at each reset: two doing so at
// once read a file the other half wrote or removed, and one of them ends
// ("Failed to activate virtual core keyboard"). This gives the server a
// folder of its own, in the mount namespace `ip netns exec` makes for each
// command.
inline constexpr std::string_view own_keymap_folder = "mount -t tmpfs tmpfs /var/lib/xkb && ";

// A shell command run should this process end while the object lives,
// without its destructor (a crash, an abort, a kill, ctest's at its time
// limit): a watcher process outside this one's tree runs it then. The
// destructor ends the watcher unrun.
class Aftercare {
  public:
    explicit Aftercare(const std::string& command);
    ~Aftercare();
    Aftercare(const Aftercare&) = delete;
    Aftercare& operator=(const Aftercare&) = delete;

  private:
    int watched_ = -1;  // the write end of the watcher's pipe
};

class NetnsHost {
  public:
    // Makes the namespace, the veth pair and the addresses; fails the test
    // (and throws) when any step fails, undoing what was done. Host n gets
    // 198.51.100.(4n+2) inside and 198.51.100.(4n+1) on the test's side,
    // n in 0..62, one /30 each.
    explicit NetnsHost(int n);
    // The same with the first n whose addresses no interface holds yet, so
    // that tests running at the same time (in any process) do not collide.
    NetnsHost();
    ~NetnsHost();
    NetnsHost(const NetnsHost&) = delete;
    NetnsHost& operator=(const NetnsHost&) = delete;

    const std::string& name() const { return name_; }          // the namespace
    const std::string& address() const { return address_; }    // the host's
    const std::string& peer_address() const { return peer_; }  // the test side's

    // Runs a shell command inside the host, blocking until it ends.
    CommandResult run(const std::string& command) const;

    // Starts a shell command inside the host in the background; it is killed
    // (with its process group) when the host goes, or by stop().
    pid_t spawn(const std::string& command);
    void stop(pid_t pid);

  private:
    void create(int n);
    // Ends the children, removes the namespace and its link, and the
    // aftercare with them.
    void remove();

    std::string name_;
    std::string link_;
    std::string address_;
    std::string peer_;
    std::vector<pid_t> children_;
    std::optional<Aftercare> aftercare_;
};

}  // namespace pelko::testing
