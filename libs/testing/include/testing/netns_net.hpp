#pragma once

// A small network of test hosts: a router namespace (the only one that
// forwards) joining N host namespaces, host i at 198.51.100.(4i+2) behind
// the router's 198.51.100.(4i+1). The router's nftables forward chain cuts
// paths between two hosts and drops a share of all packets; a token bucket
// on its links limits the rate. This kernel has no netem: for delay, put a
// vde-switch with vde-wirefilter on a host's link instead. Needs root;
// tests call PELKO_SKIP_UNLESS_ROOT() first.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/netns.hpp"

namespace pelko::testing {

class NetnsNet {
  public:
    // Makes the router and the hosts; fails the test (and throws) when a
    // step fails, undoing what was done.
    explicit NetnsNet(int hosts);
    ~NetnsNet();
    NetnsNet(const NetnsNet&) = delete;
    NetnsNet& operator=(const NetnsNet&) = delete;

    int hosts() const { return static_cast<int>(names_.size()); }
    const std::string& name(int host) const { return names_.at(host); }
    std::string address(int host) const;

    // Runs a shell command in a host, blocking until it ends.
    CommandResult run(int host, const std::string& command) const;
    // Starts a shell command in a host in the background; it is killed with
    // its process group when the network goes, or by stop().
    pid_t spawn(int host, const std::string& command);
    void stop(pid_t pid);

    // Drops everything the router would forward between two hosts, both
    // ways, until uncut.
    void cut(int a, int b);
    void uncut(int a, int b);
    // Drops this share of every packet the router forwards (0 to stop).
    void lose(int percent);
    // Limits every link of the router to this rate (0 to lift it).
    void rate(int mbit);

  private:
    void apply_rules();
    void undo();

    std::string router_;
    std::vector<std::string> names_;
    std::vector<std::string> links_;  // the router's end of each host's link
    std::set<std::pair<int, int>> cuts_;
    int loss_ = 0;
    std::vector<pid_t> children_;
    std::optional<Aftercare> aftercare_;
};

}  // namespace pelko::testing
