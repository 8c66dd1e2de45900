#pragma once

// The terminal link: the browser's WebSocket on one side, one SSH session
// channel on the device on the other. It waits for the client's first
// size, asks for a pseudo-terminal of that size and a shell, then relays:
// binary messages are terminal bytes both ways (one message per channel
// data packet towards the client), text messages the control messages.
// Every wait is one race over what may end or advance it, started at a
// random branch; at most one write to the device is in flight, and while
// it is the client is not read and its silence does not count.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fleet/sessions/live.hpp"
#include "fleet/sessions/terminal/control.hpp"
#include "fleet/sessions/terminal/terminal.hpp"
#include "fleet/sessions/upgrade/client.hpp"
#include "fleet/ssh/connection.hpp"
#include "runtime/oneshot.hpp"

namespace hub::fleet::sessions::terminal::link {

// The terminal type of the pseudo-terminal.
inline constexpr std::string_view kTerm = "xterm-256color";
// The most bytes of one message to the client: the channel's packet size.
inline constexpr std::size_t kMaxOutput = 32768;

class Link {
  public:
    Link(upgrade::Client& client, std::shared_ptr<ssh::Channel> channel, live::Tunnel& tunnel,
         Limits limits);

    // The first message must be a resize, within `first_size`.
    asio::awaitable<std::expected<control::Resize, End>> first_size();
    // The pseudo-terminal, then the shell, each answered within
    // `device_write`; the shell's early output reaches the client meanwhile.
    asio::awaitable<std::optional<End>> start(control::Resize size);
    // Relays until something ends the session.
    asio::awaitable<End> relay();

  private:
    using Clock = std::chrono::steady_clock;
    using Answer = std::expected<void, ssh::ChannelError>;

    asio::awaitable<std::optional<End>> send(bool binary, std::string bytes);
    asio::awaitable<std::optional<End>> ping();
    asio::awaitable<std::optional<End>> output(ssh::ChannelMessage message);
    asio::awaitable<std::optional<End>> from_device(std::optional<ssh::ChannelMessage> message);
    asio::awaitable<std::optional<End>> replied(runtime::OneshotReceiver<Answer> answer,
                                                Clock::time_point deadline);
    std::optional<End> on_client(upgrade::Incoming item);
    std::optional<End> client_idle();
    void write(std::variant<std::string, control::Resize> what);

    upgrade::Client& client_;
    std::shared_ptr<ssh::Channel> channel_;
    live::Tunnel& tunnel_;
    Limits limits_;
    Clock::time_point write_due_;
    Clock::time_point ping_due_;
    Clock::time_point idle_due_;
    std::optional<runtime::OneshotReceiver<Answer>> pending_;
    // Where device writes run: the relay's own executor.
    asio::any_io_executor channel_executor_;
};

}  // namespace hub::fleet::sessions::terminal::link
