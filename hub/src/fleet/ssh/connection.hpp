#pragma once

// One SSH client connection of the hub over a TCP connection it opened. An
// actor on a strand of its own owns the socket and the libssh session: it
// drives the protocol on a non-blocking session, waiting on the socket
// whenever libssh would block, sends the keep-alives, closes an inactive
// connection and carries the channels. Everything else reaches the session
// by handing the actor a call to make. The host key is judged by an
// Observer once the key exchange is done, before anything else is sent.

#include <libssh/libssh.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fleet/ssh/config.hpp"
#include "fleet/ssh/observer.hpp"
#include "fleet/ssh/ssh.hpp"

namespace hub::fleet::ssh {

// How a handshake failed: the key exchange did not complete, the key the
// server presented was refused (the observer's report holds what it was),
// or the server closed the connection before it said who it is, as
// OpenSSH does with new connections while too many others are still
// signing in (its MaxStartups): worth another try a moment later.
enum class Handshake { NoKeyExchange, KeyRefused, Dropped };

// What a channel carries towards the hub, in the order it arrived.
struct ChannelMessage {
    enum class Kind { Data, ErrorData, Eof, ExitStatus, ExitSignal, Close };
    Kind kind = Kind::Data;
    std::string bytes;         // Data and ErrorData; the signal's name for ExitSignal
    std::uint32_t status = 0;  // ExitStatus
};

// A channel or request the device refused; a channel the device closed (or
// ended) before it answered; the connection failing.
enum class ChannelError { Refused, Closed, Lost };

namespace detail {
struct Core;
struct ChannelState;
}  // namespace detail

// One channel of a connection. Dropping it closes and frees the channel
// without waiting.
class Channel {
  public:
    Channel(Channel&&) noexcept = default;
    Channel& operator=(Channel&&) noexcept;
    ~Channel();

    // A channel request made on the connection's strand, repeated while it
    // answers SSH_AGAIN (a request that wants a reply waits for it). More
    // kinds (a terminal, its size) are calls of this shape.
    using Request = std::move_only_function<int(ssh_channel)>;
    asio::awaitable<std::expected<void, ChannelError>> request(Request call);

    // Exec and subsystem requests with want-reply set.
    asio::awaitable<std::expected<void, ChannelError>> exec(std::string command);
    asio::awaitable<std::expected<void, ChannelError>> subsystem(std::string name);
    // A pseudo-terminal of `term` and `cols` by `rows` characters (pixel
    // sizes 0, no terminal modes), then a shell, each with want-reply set.
    asio::awaitable<std::expected<void, ChannelError>> pty(std::string term, std::uint16_t cols,
                                                           std::uint16_t rows);
    asio::awaitable<std::expected<void, ChannelError>> shell();
    // The terminal's new size (no reply asked for): done once handed to
    // the connection. Like every request it waits behind a write of the
    // channel still waiting for the device's window; reading does not.
    asio::awaitable<std::expected<void, ChannelError>> window_change(std::uint16_t cols,
                                                                     std::uint16_t rows);

    // The next message; none once the messages have ended (after a Close, or
    // because the connection failed). At most the connection's channel
    // buffer of data messages wait here; past that the device is held back.
    asio::awaitable<std::optional<ChannelMessage>> next();

    // Sends all the bytes as the device's window allows, or the end of file.
    asio::awaitable<std::expected<void, ChannelError>> write(std::string bytes);
    // Hands the bytes from `from` on to the connection without waiting:
    // they go after the writes handed over before them, as the device's
    // window allows. A failure ends the channel's messages, so its reader
    // learns of it.
    void queue_write(std::string bytes, std::size_t from = 0);
    asio::awaitable<std::expected<void, ChannelError>> send_eof();

    // Asks the device to close the channel and waits at most `wait` for its
    // close; the messages still coming are dropped.
    asio::awaitable<void> close(std::chrono::milliseconds wait);

  private:
    friend class Connection;
    Channel(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::ChannelState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    void release();
    asio::awaitable<void> until_closed();

    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::ChannelState> state_;
};

class Connection {
  public:
    // Starts the actor on a strand of the caller's executor and runs the
    // key exchange; the observer judges the key.
    static asio::awaitable<std::expected<Connection, Handshake>> open(Socket socket,
                                                                      ClientConfig config,
                                                                      observer::Observer observer);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept;
    // Ends the connection with a disconnect message, without waiting.
    ~Connection();

    // Sends the disconnect message (reason 11, by application) and waits
    // until the actor has closed the connection.
    asio::awaitable<void> disconnect();

    // Opens a session channel: Refused when the device refuses it.
    asio::awaitable<std::expected<Channel, ChannelError>> open_session();

    // Makes a libssh call of this connection on its strand, repeated while
    // it answers `again` (SSH_AGAIN, or SSH_AUTH_AGAIN for sign-in calls):
    // libssh wants the same call with the same arguments until it answers
    // otherwise. The call owns what it uses, as it may outlive a cancelled
    // caller. SSH_ERROR when the connection has ended.
    using Call = std::move_only_function<int()>;
    asio::awaitable<int> drive(Call call, int again = SSH_AGAIN);
    // The same, made once.
    asio::awaitable<int> once(Call call);

    // Starts the keep-alives of the settings. Called once signed in: before
    // that a server need not answer them.
    void keep_alive();

    // The session, for calls handed to drive and once only.
    ssh_session native() const;

  private:
    explicit Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    void release();

    std::shared_ptr<detail::Core> core_;
};

}  // namespace hub::fleet::ssh
