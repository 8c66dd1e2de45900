#pragma once

// The contract between the listener, which owns connections, and the
// routers, which answer requests. The listener reads a request head, makes an
// Exchange and hands it to the router; the router reads the body itself (so
// every route group sets its own body limit) and either answers with a
// Response or takes the stream over for a WebSocket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/body.hpp"
#include "http/caller.hpp"
#include "http/small_blocks.hpp"

namespace hub::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The header lines of requests and answers live in the thread's small
// blocks: each request makes and drops a handful.
using Fields = beast::http::basic_fields<SmallBlocks<char>>;
using RequestHead = beast::http::request<beast::http::empty_body, Fields>;
// An answer's body is its own text, or bytes it shares with other answers
// (see Body).
using Response = beast::http::response<Body, Fields>;

class AnyStream;  // hub/src/http/stream.hpp: a connection stream with its type erased

// Where a request came from, as the listener established it.
struct Peer {
    asio::ip::address client;  // the device's address for link streams, else the TCP peer
    bool via_link = false;     // arrived on the link socket behind a device header
    bool tls = false;          // arrived over TLS
    unsigned short port = 0;   // the client's port (the device's source port on link streams)
};

enum class BodyError {
    TooLarge,    // over the route's limit: the framework answers 413
    Unreadable,  // malformed, timed out or closed: the framework answers 400
};

// What a route or layer gives for a request: the answer itself when it had
// it without waiting, else the task that gives it. An answer given at once
// passes the layers and the serving loop without a coroutine frame or a
// task of its own. A coroutine awaits a Reply's task:
//     auto answer = next(request).task();
//     auto response = co_await std::move(answer);
class Reply {
  public:
    Reply(Response response) : ready_(std::move(response)) {}
    Reply(asio::awaitable<Response> task) : task_(std::move(task)) {}

    bool ready() const noexcept { return ready_.has_value(); }
    // The answer given at once (only when ready).
    Response& response() noexcept { return *ready_; }
    // The answer as a task either way; a ready one in a frame of its own.
    asio::awaitable<Response> task() && {
        if (ready_) {
            return given(std::move(*ready_));
        }
        return std::move(task_);
    }

  private:
    static asio::awaitable<Response> given(Response response) { co_return response; }

    std::optional<Response> ready_;
    asio::awaitable<Response> task_;
};

// What a body given at once is handed to: a callable borrowed for the one
// call (no copy of it, no allocation).
class BodyUse {
  public:
    using Body = std::expected<std::string_view, BodyError>;
    template <class F>
    BodyUse(F& use)
        : target_(&use), call_([](void* f, Body body) { (*static_cast<F*>(f))(body); }) {}
    void operator()(Body body) const { call_(target_, body); }

  private:
    void* target_;
    void (*call_)(void*, Body);
};

struct Exchange {
    RequestHead head;
    Peer peer;

    // Reads the whole body, at most `limit` bytes. Call it at most once.
    std::function<asio::awaitable<std::expected<std::string, BodyError>>(std::size_t limit)>
        read_body;

    // The body without waiting, when that needs no read: its whole length
    // already in the connection's buffer (or no body at all), or a refusal
    // known at once (a length over `limit`, the body's time gone). `use`
    // gets it within this call; the bytes are wiped and spent after it, so
    // a task `use` makes must not hold them. False, with nothing spent, when
    // the body has to be read (read_body then); once it answered, the body
    // is taken. Absent where the stream cannot tell.
    std::function<bool(std::size_t limit, BodyUse use)> body_now;

    // Moves the connection's stream out, for a WebSocket upgrade. After it,
    // the listener neither reads nor writes on the connection again; the
    // handler's Response is then ignored. The head has been read, the body
    // has not.
    std::function<std::unique_ptr<AnyStream>()> take_stream;

    // Tells the listener that the request's caller is signed in with a
    // credential (its token or cookie judged): the connection keeps its
    // slot through this request and, once one of its requests was signed
    // in, gives it up between requests only after every connection nobody
    // signed in on. Crowded when the credential holds as many connections
    // as one may: the route answers so, and the connection ends. Absent
    // where the stream holds no slot.
    std::function<Keeping(const Credential&)> signed_in;

    // Calls `ended` once, on the connection's executor, when the client
    // has ended what it sends (its FIN came after the request) while this
    // request's answer is awaited, as the connection sees once the answer
    // has taken a moment; within this call when that was seen before. Such
    // a client may still read its answer (it closed its side), or be gone
    // (it closed the whole connection): they look alike until the answer
    // meets the reset of a gone one. Absent where the stream cannot tell.
    std::function<void(std::function<void()> ended)> when_ended;

    // Keeps a taken stream among the server's live connections, so that a
    // stop reaches it and the drain waits for it: `finish` runs when the stop
    // begins (at once when it has begun already), `abort` when the drain
    // limit passes; either may run on any thread. The stream counts until
    // the returned holder is dropped. Absent where the server keeps no list.
    std::function<std::shared_ptr<void>(std::function<void()> finish, std::function<void()> abort)>
        remain;
};

}  // namespace hub::http
