#pragma once

// The browser's side of a relay session: one WebSocket, read by one reader
// of its own into a slot of one message, written one message at a time. A
// Beast read or write is never cancelled (the stream would be left in no
// known state): the relay waits on the slot and on a write's completion
// instead, and a write it stops waiting for stays in flight until the
// socket is closed under it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.hpp"
#include "http/stream.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/readiness.hpp"

namespace hub::fleet::sessions::upgrade {

namespace asio = boost::asio;
using Ws = boost::beast::websocket::stream<http::AnyStream>;
using boost::system::error_code;

// The most bytes one client message may hold; a frame is never longer
// than its message.
inline constexpr std::size_t kMessageLimit = 65536;

// One item from the client: a whole message, or the end of its messages
// (a close frame, the stream's end or a read error, in `error`). WebSocket
// pings and pongs are answered by the socket and never show here; when the
// last one came is kept apart.
struct Incoming {
    enum class Kind { Text, Binary, Ended };
    Kind kind = Kind::Ended;
    std::string bytes;
    error_code error;
    // Room before a binary message's bytes in `bytes`, as the reader was
    // asked (Client::reserve_front); the message is what follows it.
    std::size_t front = 0;
};

namespace detail {
struct ClientState;
}

class Client {
  public:
    // Takes the request's stream; nothing is read or written yet.
    explicit Client(http::AnyStream stream);
    Client(Client&&) noexcept = default;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Closes the connection, whatever is in flight.
    ~Client();

    // Answers the upgrade request with 101 and `subprotocol`; the receiver
    // gets the outcome. Runs on `ex`, the caller's own executor.
    runtime::OneshotReceiver<error_code> accept(asio::any_io_executor ex, http::RequestHead head,
                                                std::string subprotocol);
    // Starts the one reader, on `ex`; called once, after the upgrade.
    void start_reading(asio::any_io_executor ex);
    // Each binary message read from then on comes with `n` bytes of room
    // before it (Incoming::front), for a header the caller writes in front
    // of it without copying the message. Before start_reading.
    void reserve_front(std::size_t n);

    // The next item; after the end, the end again. Cancelling the wait
    // loses nothing.
    asio::awaitable<Incoming> next();
    // An item already waiting, without waiting.
    std::optional<Incoming> try_next();
    // When the client's last ping or pong came, if one did.
    std::optional<std::chrono::steady_clock::time_point> last_control() const;
    // Ready when `next` would end without waiting, for a wait on several
    // states (runtime/ready.hpp).
    runtime::Readiness readiness() const;

    // Starts sending one message, on `ex`; nothing may be in flight.
    void begin_write(asio::any_io_executor ex, bool binary, std::string bytes);
    // The same for several messages of one kind, sent one after the other
    // as one write in flight: its outcome is the first failure, if any.
    void begin_write(asio::any_io_executor ex, bool binary, std::vector<std::string> messages);
    bool writing() const;
    // Waits for the message in flight (at once when there is none) and
    // gives how its sending ended. Cancelling the wait leaves it in flight.
    asio::awaitable<error_code> written();
    // Ready when `written` would end without waiting.
    runtime::Readiness written_readiness() const;
    // Sends a close frame with `code` and an empty reason, after whatever
    // is in flight.
    asio::awaitable<void> close_frame(std::uint16_t code);
    // Closes the connection under whatever is in flight.
    void cut();

  private:
    std::shared_ptr<detail::ClientState> st_;
};

}  // namespace hub::fleet::sessions::upgrade
