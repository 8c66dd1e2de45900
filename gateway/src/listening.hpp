#pragma once

// The listener: binds a loopback address, accepts the hub's connections and
// starts one session process per connection (at most 64 at once), each
// re-running this program with `session`, the socket as standard input and
// an empty environment.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gateway::listening {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr std::size_t session_limit = 64;

struct Workers {
    std::string exe;
    std::string secret_file;
    bool loopback_devices = false;
    std::vector<std::string> pass;
    std::optional<std::string> other_gateway;
    std::size_t limit = session_limit;
};

// A started session process; killed when dropped before it exited.
class Child {
  public:
    Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    Child(Child&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_) {
        o.pid_ = -1;
        o.pidfd_ = -1;
    }
    Child& operator=(Child&&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The pidfd, now the caller's to close.
    int take_pidfd() { return std::exchange(pidfd_, -1); }
    // Reaps the child if it has exited; false while it still runs.
    bool reaped();

  private:
    pid_t pid_;
    int pidfd_;
};

// Binds the first resolved loopback address of "host:port".
std::expected<tcp::acceptor, std::string> bind(asio::any_io_executor ex,
                                               const std::string& address);

asio::awaitable<void> listen(tcp::acceptor acceptor, Workers workers);

// Starts the session process on the connected socket `fd`; the socket is
// closed here whatever happens.
std::expected<Child, std::string> start(int fd, const Workers& workers);

// In the session process: standard input as the hub's TCP stream.
std::expected<tcp::socket, std::string> hub_connection(asio::any_io_executor ex);

}  // namespace gateway::listening
