#pragma once

// Turns for SSH handshakes: at most kPerDevice connections to one device
// are between their TCP connect and the end of their sign-in at a time; the
// others wait for a turn within their own deadlines. A stock OpenSSH drops
// new connections once 10 are unauthenticated (its MaxStartups), so many
// sessions opened at once would otherwise fail as lost key exchanges. The
// server counts a connection until it has noted the sign-in, a moment after
// the hub has seen it, so a drop can still happen: a connection the server
// closed before it spoke is tried again, a little later each time.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hub::fleet::ssh::handshakes {

namespace asio = boost::asio;

inline constexpr std::size_t kPerDevice = 6;

// Connections tried in all when the server drops them before it speaks,
// and the pause before the next, times the tries made so far.
inline constexpr int kAttempts = 4;
inline constexpr std::chrono::milliseconds kDropPause{150};

namespace detail {
struct Gate;
}

// One handshake's turn; dropping it lets the next one in.
class Turn {
  public:
    explicit Turn(std::shared_ptr<detail::Gate> gate) : gate_(std::move(gate)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    // Lets the next one in now.
    void give_back() noexcept;

  private:
    std::shared_ptr<detail::Gate> gate_;
};

// Waits for a turn at the device's host and port (as the device record
// names them). The wait ends with its caller's cancellation.
asio::awaitable<Turn> take(std::string host, std::uint16_t port);

// Handshakes running to the host and port now (tests).
std::size_t running(const std::string& host, std::uint16_t port);

}  // namespace hub::fleet::ssh::handshakes
