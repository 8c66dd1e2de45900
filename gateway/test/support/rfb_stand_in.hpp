#pragma once

// The python RFB stand-in (support/rfb_stand_in.py) in a process of its own,
// with the loopback port it listens on.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gateway::testing {

class RfbStandIn {
  public:
    // `script` is a python file of this folder.
    explicit RfbStandIn(const std::vector<std::string>& args,
                        const std::string& script = "rfb_stand_in.py");
    ~RfbStandIn();
    RfbStandIn(const RfbStandIn&) = delete;
    RfbStandIn& operator=(const RfbStandIn&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace gateway::testing
