#pragma once

// How a mesh listener (the relay's, a hub's direct port) takes connections
// in: caps on the connections it holds in all and from one address, pauses
// when accepting fails (for want of descriptors, mostly), and a warning at
// most once a minute per address it turns away. Everything here runs on the
// listener's one executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace pelko::link::mesh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The most connections one address may hold, as the hub's own listener
// allows; a listener with a small total allows a quarter of it.
inline constexpr std::size_t connections_per_address = 64;
// After a failed accept the next waits this long, twice as long after each
// further failure, up to the last.
inline constexpr auto first_accept_pause = std::chrono::milliseconds(50);
inline constexpr auto last_accept_pause = std::chrono::seconds(1);
// How often one address is named in a warning, at most.
inline constexpr auto warning_interval = std::chrono::minutes(1);
// Addresses remembered for that; past them, further ones are not named.
inline constexpr std::size_t warned_addresses = 4096;

using Warn = std::function<void(std::string_view)>;

// The descriptors this process may have open (its soft limit).
std::size_t descriptor_limit();

// The form in which an address is counted: an IPv4-mapped IPv6 address as
// its IPv4 address.
asio::ip::address canonical(const asio::ip::address& a);

// Whether a warning naming the address is due now; remembers it when it is.
class Warnings {
  public:
    bool due(const asio::ip::address& about);

  private:
    std::map<asio::ip::address, std::chrono::steady_clock::time_point> last_;
};

struct Caps {
    std::size_t total = 0;
    std::size_t per_address = 0;
};

// The caps of a listener that may hold `total` connections.
Caps caps_for(std::size_t total);

class Intake {
    struct State;

  public:
    // One connection's place; given back when dropped or released.
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        void release();

      private:
        friend class Intake;
        Slot(std::shared_ptr<State> s, asio::ip::address a) : state_(std::move(s)), address_(a) {}
        std::shared_ptr<State> state_;
        asio::ip::address address_;
    };

    // `warn` gets "refusing connections from ADDRESS: ..." and the accept
    // failures; none: discarded.
    Intake(Caps caps, Warn warn);

    // A place for a connection from the address, or none when the listener
    // holds its total or the address its share.
    std::optional<Slot> take(const asio::ip::address& from);

    // The acceptor's next connection. A failure is waited out (growing
    // pauses, a warning at most once a minute) and accepting goes on; only
    // a closed acceptor ends it, with its error.
    asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> accept(
        tcp::acceptor& acceptor);

    std::size_t held() const;
    const Caps& caps() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace pelko::link::mesh
