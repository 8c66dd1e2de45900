#pragma once

// An outgoing HTTP/1.1 client: one request per connection, sent
// only to the socket addresses its caller hands it (the caller resolves and
// judges them), never through a proxy, never following a redirect itself.
// TLS is set per request; the peer's leaf certificate is kept, and the body
// is read in pieces so that callers can stop at their own limits.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "outgoing/tls.hpp"

namespace outgoing {

using SocketAddr = boost::asio::ip::tcp::endpoint;

// The user agent a request names unless its caller gives another: the hub's.
inline constexpr std::string_view default_user_agent = "pelko-hub";

struct Destination {
    // Tried in order until one accepts; no other address is ever connected.
    std::vector<SocketAddr> addresses;
    std::optional<Tls> tls;
    // How long one address may take to accept; zero waits as long as the
    // system does.
    std::chrono::steady_clock::duration connect_limit{};
};

struct Header {
    std::string name;
    std::string value;
};

// A method or header name as sent: one or more token characters.
bool is_token(std::string_view s);
// A header value that cannot end its line early or smuggle another one in:
// no control character but the tab.
bool is_field_value(std::string_view s);

// A request body read in pieces while it goes out, for one too large to hold
// in memory: `length` bytes in all, each piece written by `next` into the
// room it is given (never more than is left). A failure of `next`, or a
// piece of no byte before the end, fails the request with the rest unsent.
struct StreamedBody {
    using Next =
        std::function<boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>>(
            std::span<char>)>;
    std::uint64_t length = 0;
    Next next;
};

// One request. The target, every header value and the body are wiped when it goes, so
// that secrets put into it do not stay behind in freed memory.
struct Request {
    std::string method = "GET";
    std::string target = "/";  // origin form: the path and query
    std::string host;          // the Host line: name or literal, with a port unless default
    std::vector<Header> headers;
    std::optional<std::string> body;
    // Sent in place of `body` when there is one.
    std::optional<StreamedBody> streamed;
    // The User-Agent line, a header value (see is_field_value); empty sends
    // no such line.
    std::string user_agent{default_user_agent};
    // Asks the server to keep the connection open after the response, so
    // that it can be handed back and used again (`Response::release`).
    bool keep_alive = false;

    Request() = default;
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();
};

enum class Stage : std::uint8_t { Connect, Tls, Send, Head, Body };

struct Error {
    Stage stage;
    boost::system::error_code code;

    // An error of the operating system's sockets (refused, reset, ...), as
    // opposed to one of TLS or of the HTTP framing.
    bool os_error() const;
    // A handshake that failed on the server's certificate: it does not
    // chain to a CA the system (or SSL_CERT_FILE) trusts, or names another
    // host.
    bool certificate_refused() const;
};

// "connecting failed: connection refused" and the like, for logs.
std::string display(const Error& e);

using Head = boost::beast::http::response_header<>;

class Response;

// An open connection whose last response was read to its end and which the
// server agreed to keep open: another request can go on it.
class Connection {
  public:
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    SocketAddr peer() const;

  private:
    friend class Response;
    friend boost::asio::awaitable<std::expected<Response, Error>> send(Connection on,
                                                                       Request request);
    struct Held;
    explicit Connection(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

// A response whose head has arrived; the body is still on the connection.
class Response {
  public:
    struct State;
    explicit Response(std::unique_ptr<State> state);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    unsigned status() const;
    const Head& head() const;
    // The first field of that name, compared without case.
    std::optional<std::string_view> header(std::string_view name) const;
    // What the head announces, if anything.
    std::optional<std::uint64_t> content_length() const;

    SocketAddr peer() const;
    // DER of the certificate the server presented, over TLS.
    const std::optional<std::string>& leaf_certificate() const;

    // The next piece of the body, nothing at its end.
    boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> chunk();
    // The next piece of the body read into `room` (which is not empty), as
    // many bytes as arrived up to its size; 0 at the body's end. For a
    // caller that knows the body's length and holds room for all of it.
    boost::asio::awaitable<std::expected<std::size_t, Error>> read_into(std::span<char> room);

    // The connection, when the body was read to its end, nothing more came
    // after it and neither side asked to close; otherwise nothing (and the
    // connection closes with the response).
    std::optional<Connection> release() &&;

  private:
    friend class Connection;
    friend boost::asio::awaitable<std::expected<Response, Error>> send(Connection on,
                                                                       Request request);
    std::unique_ptr<State> state_;
};

// The largest head (status line and fields) that is read.
inline constexpr std::size_t head_limit = 64 * 1024;

// Connects to the destination's addresses in order, shakes hands when TLS
// is asked for, sends the request and reads the head. No time limit of its
// own: every caller bounds the whole exchange.
boost::asio::awaitable<std::expected<Response, Error>> send(Destination to, Request request);
// The same on a connection kept from an earlier response; its failures are
// those of sending and reading the head.
boost::asio::awaitable<std::expected<Response, Error>> send(Connection on, Request request);

struct Capped {
    std::string bytes;  // at most the limit
    bool more = false;  // the body went on past the limit (not read further)
};

// Reads the body until its end or until a byte past `limit` arrived.
boost::asio::awaitable<std::expected<Capped, Error>> read_capped(Response& response,
                                                                 std::size_t limit);

}  // namespace outgoing
