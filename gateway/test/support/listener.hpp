#pragma once

// A loopback TCP listener for tests that play a device or another gateway:
// accept one connection with a deadline and talk to it with blocking calls.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace gateway::testing {

class Listener {
  public:
    Listener();
    ~Listener();
    std::uint16_t port() const { return port_; }
    // The accepted socket, or -1 at the limit.
    int accept(std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Reads exactly n bytes (none at the limit or at the end of the stream).
std::optional<std::string> read_exact(int fd, std::size_t n,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));
// Reads until the peer closes; what arrived.
std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
bool write_all(int fd, const std::string& bytes);
// A loopback port nothing listens on (bound, then closed).
std::uint16_t closed_port();

}  // namespace gateway::testing
