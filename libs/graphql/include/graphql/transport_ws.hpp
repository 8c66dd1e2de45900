#pragma once

// The engine side of the graphql-transport-ws protocol, apart from any
// socket: a `Session` reads the client's message texts from a source and
// gives out what to send back (texts, or a close with code and reason). A
// server puts it on its own socket, with its own limits, or uses `serve`
// over a `TextSocket`.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "graphql/schema.hpp"
#include "graphql/value.hpp"

namespace graphql::ws {

inline constexpr std::string_view kSubprotocol = "graphql-transport-ws";

// Close codes the engine ends a conversation with.
inline constexpr std::uint16_t kCloseInvalidMessage = 1002;  // not a readable protocol message
inline constexpr std::uint16_t kCloseUnauthorized = 1011;    // subscribe before the ack
inline constexpr std::uint16_t kCloseInitRefused = 1002;     // the init hook refused
inline constexpr std::uint16_t kCloseTooManyInit = 4429;     // a second connection_init
inline constexpr std::uint16_t kCloseDuplicateId = 4409;     // an id already running
inline constexpr std::uint16_t kCloseInitTimeout = 4408;     // `serve`: no init in time

// Given the connection_init payload (null when absent), gives the
// connection's data, or the refusal's message. The ack is sent only after it
// returns data.
using InitHook =
    std::function<asio::awaitable<std::expected<Data, std::string>>(const boost::json::value&)>;

struct Outgoing {
    enum class Kind : std::uint8_t { Text, Close };
    Kind kind = Kind::Text;
    std::string text;        // Text: the message; Close: the reason
    std::uint16_t code = 0;  // Close
};

namespace detail {
struct SessionState;
}

class Session {
  public:
    // The client's next message text; none when its input has ended. It
    // completes on the executor `next` is called on (its strand, for a
    // multi-threaded context), also when the input ends: the engine goes on
    // from there, ending its operations and touching what they touch.
    using Incoming = std::function<asio::awaitable<std::optional<std::string>>()>;

    Session(Schema schema, Incoming incoming, InitHook init);
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;

    // The next thing to send; none when the conversation is over (the input
    // ended, or after a close), or when the wait was cancelled, which leaves
    // the conversation as it was. Call from one task at a time, on the
    // executor the operations are to run on (a strand for a multi-threaded
    // context).
    asio::awaitable<std::optional<Outgoing>> next();
    // The number of operations running now.
    std::size_t operations() const;

    // How many times in this process an Incoming completed off the strand
    // its session runs on (each a fault of the input's, whose engine then
    // raced its own operations): none, where every input keeps the rule.
    static std::uint64_t turns_off_strand();

  private:
    std::shared_ptr<detail::SessionState> state_;
};

// A text-message socket as `serve` needs it.
class TextSocket {
  public:
    virtual ~TextSocket() = default;
    // The next text message; none when the peer closed or reading failed.
    virtual asio::awaitable<std::optional<std::string>> read() = 0;
    virtual asio::awaitable<bool> write(std::string_view text) = 0;
    virtual asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
};

struct ServeOptions {
    // How long a new connection has to send connection_init and be acked.
    std::chrono::steady_clock::duration init_timeout = std::chrono::seconds(10);
};

// Runs one connection to its end.
asio::awaitable<void> serve(TextSocket& socket, Schema schema, InitHook init,
                            ServeOptions options = {});

}  // namespace graphql::ws
