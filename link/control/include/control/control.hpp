#pragma once

// The control socket's protocol: one JSON request line and one JSON reply
// line per request over a Unix stream socket; a server that answers a table
// of named verbs, and a client for one exchange.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace pelko::link::control {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol;

// A refusal that travels to the client as the reply's error.
struct Error {
    std::string code;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

// An internal failure of a verb: written to the agent's log, never sent.
struct Failure {
    std::string text;
};

using VerbError = std::variant<Error, Failure>;
// A verb's result: any JSON value, null for verbs without one.
using VerbResult = std::expected<json::Value, VerbError>;
// A verb gets the raw JSON text of the request's arguments, empty when the
// request has none.
using Verb = std::function<asio::awaitable<VerbResult>(std::string args)>;
using Verbs = std::map<std::string, Verb, std::less<>>;

// Where the server reports internal failures of verbs and of accepting.
using FailureLog = std::function<void(std::string_view verb, std::string_view text)>;

// The longest request or reply line, its line feed included, and the size
// its reading buffer starts at.
inline constexpr std::size_t longest_line = 1'048'576;
inline constexpr std::size_t first_buffer = 4096;

// The delays of AcceptPatiently while the process or the system has no file
// descriptor to spare: from the first, doubled after each wait up to the last.
inline constexpr std::chrono::milliseconds first_accept_delay{5};
inline constexpr std::chrono::milliseconds last_accept_delay{1000};

// A stop context: ends once, and wakes every task that waits for it. Used
// on its executor's thread only.
class Stop {
  public:
    explicit Stop(asio::any_io_executor executor);
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    void request();
    bool requested() const { return requested_; }
    // Returns when the stop is requested.
    asio::awaitable<void> wait();
    // Waits the delay or until the stop, whichever comes first; true when stopped.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration delay);

  private:
    bool requested_ = false;
    asio::steady_timer stopped_;
    std::vector<asio::steady_timer*> sleepers_;
};

// Serves connections on the listener until the stop: a task per connection,
// requests of one connection one after another. At the stop the listener is
// closed and replies in progress are awaited. Gives the accept error when the
// listener failed for another reason.
asio::awaitable<std::expected<void, std::error_code>> serve(
    std::shared_ptr<Stop> stop, std::shared_ptr<unix_socket::acceptor> listener,
    std::shared_ptr<const Verbs> verbs, FailureLog log);

// The next connection, waiting out a shortage of file descriptors (each
// wait is logged under "accept"); the stop's end gives operation_canceled.
asio::awaitable<std::expected<unix_socket::socket, std::error_code>> accept_patiently(
    std::shared_ptr<Stop> stop, std::shared_ptr<unix_socket::acceptor> listener,
    FailureLog log = nullptr);

// The protocol's refusal of arguments that are missing or of the wrong shape.
Error bad_arguments();

// Arguments whose members are all texts: exactly these keys may appear, each
// a text or null; null as a whole leaves every key empty. Missing arguments,
// another shape or another key: bad_arguments().
std::expected<std::map<std::string, std::string, std::less<>>, Error> text_arguments(
    std::string_view args, std::initializer_list<std::string_view> keys);

// The reply line for a request line (without its line feed), as the server
// writes it, line feed included.
asio::awaitable<std::string> answer_line(std::string line, std::shared_ptr<const Verbs> verbs,
                                         FailureLog log);

// The compact JSON text with the characters that are special in HTML
// written as escapes.
std::string write_escaped(const json::Value& value);

// A client's failure of one exchange: a refusal (the agent's, or the
// client's own "failed" ones), or an error of the connection.
struct CallError {
    std::variant<Error, std::error_code> what;
    // The refusal's message, or the system's text of the error.
    std::string text() const;
};

// One exchange on a connected socket: writes the request and reads one
// reply, all before the deadline; gives the raw JSON text of the result.
std::expected<std::string, CallError> call(int fd, std::string_view verb, const json::Value& args,
                                           std::chrono::steady_clock::time_point deadline);

// Reads one reply line (without its line feed) as call() does.
std::expected<std::string, CallError> read_reply(std::string_view line);

}  // namespace pelko::link::control
