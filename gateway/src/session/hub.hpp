#pragma once

// A session's connection to the hub: a decoding task reads the hub's
// instructions into a queue of 64, wiping every byte it read once decoded;
// the session writes through a guard that ends a write making no progress
// for the stall limit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "guac_protocol/instruction.hpp"
#include "session/settings.hpp"

namespace gateway::session {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr std::size_t hub_queue_capacity = 64;
inline constexpr std::size_t hub_read_bytes = 8192;

namespace hub {

// Writes all of `bytes`; each single write call must make progress within
// `limit`. The socket's executor is the session's strand.
asio::awaitable<boost::system::error_code> write_unless_stalled(tcp::socket& writer,
                                                                std::span<const std::uint8_t> bytes,
                                                                Duration limit);

struct State;

}  // namespace hub

class Hub {
  public:
    // Starts the decoding task on the caller's executor, which must be the
    // one every other use of this Hub runs on.
    Hub(tcp::socket stream, Duration stall_limit);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // The next instruction, or none once the hub side ended (and after that
    // always none).
    asio::awaitable<std::optional<guac_protocol::Instruction>> next();

    // Waits until `next` would answer at once; cancelling it loses nothing.
    asio::awaitable<void> wait();
    bool ready() const;

    asio::awaitable<boost::system::error_code> send(
        const std::vector<guac_protocol::Instruction>& instructions);
    asio::awaitable<boost::system::error_code> send(guac_protocol::Instruction instruction);
    asio::awaitable<boost::system::error_code> send_wire(std::span<const std::uint8_t> bytes);

    // For tests: the decoding task's read buffer.
    std::span<const std::uint8_t> read_buffer() const;

  private:
    std::shared_ptr<hub::State> state_;
    Duration stall_limit_;
};

}  // namespace gateway::session
