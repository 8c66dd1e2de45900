#pragma once

// The RDP device side of a session: FreeRDP runs on a thread of its own
// over the socket the gateway connected, and meets the session loop only
// through two bounded queues: commands in (input, clipboard replies,
// layouts; a wake event in FreeRDP's wait set) and events out (the opening's
// outcome, drawn areas as RGB copies, clipboard notices, a new desktop size,
// the device leaving), the thread waiting while the events queue is full.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rdp/clipboard.hpp"
#include "rdp/drawing.hpp"
#include "rdp/opening.hpp"

namespace gateway::rdp::device {

inline constexpr std::size_t events_capacity = 16;
inline constexpr std::size_t commands_capacity = 64;
inline constexpr std::chrono::seconds join_limit{2};

struct Key {
    std::uint32_t keysym = 0;
    bool pressed = false;
};
struct Point {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t mask = 0;
};
struct Layout {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
using Command = std::variant<Key, Point, clipboard::OfferText, clipboard::AskForText,
                             clipboard::GiveText, Layout>;

struct Opened {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
struct Failed {
    opening::OpenFailure failure = opening::OpenFailure::NotRdp;
};
struct Drawn {
    std::vector<drawing::Drawn> parts;
};
struct Resized {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
struct Notice {
    clipboard::Said said;
};
struct Left {};
struct Violation {};  // the device sent what its protocol does not allow
using Event = std::variant<Opened, Failed, Drawn, Resized, Notice, Left, Violation>;

// The monitor layout's physical size in millimetres of a side in pixels.
inline std::uint32_t millimetres(std::uint32_t pixels) {
    return pixels * 254 / 960;
}

struct Exchange;

class Connection {
  public:
    // Starts FreeRDP's thread on a duplicate of `socket`, which stays the
    // caller's (it is shut down to stop the thread).
    static std::unique_ptr<Connection> start(int socket, opening::Terms terms,
                                             boost::asio::any_io_executor ex);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // An event waits, or the thread has ended.
    bool ready() const;
    boost::asio::awaitable<void> wait();
    // The oldest event; none when there is none (after the end: always none).
    std::optional<Event> take();
    bool ended() const;

    // Queues a command, waiting at most `limit` for room; false when the
    // thread is gone or did not make room in time.
    boost::asio::awaitable<bool> send(Command command, std::chrono::steady_clock::duration limit);
    bool display_ready() const;

    // Stops the thread and joins it within two seconds; when it does not
    // end in time, `end_line` is printed, `cleanup` run and the process ends.
    void finish(std::string_view end_line, void (*cleanup)());

  private:
    Connection() = default;
    std::shared_ptr<Exchange> x_;
    int socket_ = -1;
    bool finished_ = false;
};

}  // namespace gateway::rdp::device
