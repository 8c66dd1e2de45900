#pragma once

// Turns for SSH handshakes: at most kPerDevice connections to one device
// are between their TCP connect and the end of their sign-in at a time; the
// others wait for a turn within their own deadlines. A stock OpenSSH drops
// new connections once 10 are unauthenticated (its MaxStartups), so many
// sessions opened at once would otherwise fail as lost key exchanges.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hub::fleet::ssh::handshakes {

namespace asio = boost::asio;

inline constexpr std::size_t kPerDevice = 8;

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
