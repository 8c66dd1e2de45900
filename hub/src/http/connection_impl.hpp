#pragma once

// The serving of one HTTP/1.1 connection over a concrete stream type; the
// listener instantiates it for its three kinds of stream, so the hot path
// has no type erasure. A stream is erased (`AnyStream`) only when a route
// takes it over.

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <concepts>
#include <exception>
#include <optional>
#include <utility>

#include "http/connection.hpp"
#include "http/drained_read.hpp"
#include "http/head_lines.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wiped_allocator.hpp"

namespace hub::http::detail {

namespace bhttp = beast::http;
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What a connection reads into: the memory it leaves as it grows, and at
// its end, is zeroed (a head or body read in pieces moves with it).
using ReadBuffer = beast::basic_flat_buffer<runtime::WipedAllocator<char>>;

// The serving loop waiting for the routes' answer: woken once, by the
// routes' end or by the answer's deadline, whichever comes first, and
// resumed right there rather than through a timer's posted completion. The
// waiting loop is held only here, so routes whose context goes away before
// they end take the waiting loop with them instead of keeping each other.
struct AnswerWait {
    std::optional<asio::any_completion_handler<void()>> waiter;

    void wake() {
        if (waiter) {
            auto resume = std::move(*waiter);
            waiter.reset();
            std::move(resume)();
        }
    }
};

// Waits until `wait` is woken; the reference passed in is dropped as soon as
// the loop is stored in it.
template <class Token>
auto until_woken(std::shared_ptr<AnswerWait> wait, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [](auto handler, std::shared_ptr<AnswerWait> held) {
            held->waiter.emplace(std::move(handler));
        },
        token, std::move(wait));
}

// How long an answer is awaited before the connection watches its client:
// one that reset its connection meanwhile (a crowd's sign-in that left the
// line, say) is gone, and the routes' work for it is dropped, as for a
// connection that gave way. Quick answers never start the watch.
inline constexpr std::chrono::milliseconds peer_watch_after{20};

template <class Stream>
struct Conn {
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point never = Clock::time_point::max();

    explicit Conn(Stream s) : stream(std::move(s)), timer(stream.get_executor()) {}
    ~Conn() { OPENSSL_cleanse(head_out.data(), head_out.size()); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    Stream stream;
    std::weak_ptr<Conn> self;  // set by the owner; what the timer's handler holds
    bool has_stream = true;    // false once a WebSocket took it
    bool closed = false;
    ReadBuffer buffer;
    std::optional<bhttp::request_parser<bhttp::empty_body, SmallBlocks<char>>> parser;
    Clock::time_point body_deadline{};
    bool idle = false;        // waiting for a request head
    bool body_asked = false;  // read_body was called for this request
    bool body_done = false;   // the request's body has been consumed
    bool abandoned = false;   // the router's answer is no longer awaited
    // The bytes of each answer's head, made here and wiped once written (a
    // head may carry a session cookie); it keeps its room for the next.
    std::string head_out;
    std::weak_ptr<asio::cancellation_signal> call_cancel;

    // Two deadlines share one timer: the read's (a request head: the
    // connection closes; a body: the read is cancelled) and the routes'
    // answer (`late_wake` is woken, which resumes the serving loop).
    // Setting or clearing one only stores a time; the timer is moved only
    // when a deadline comes before its expiry, and when it fires early it
    // waits again for what is due then. So a busy keep-alive connection
    // does not touch the reactor's timer queue for each request.
    Clock::time_point read_due = never;
    bool read_whole = false;
    Clock::time_point late_due = never;
    std::weak_ptr<AnswerWait> late_wake;
    Clock::time_point peer_due = never;
    std::shared_ptr<asio::cancellation_signal> peer_watch;  // while the client is watched
    // The client ended what it sends (its FIN came), as the watch saw; and
    // what the answer awaited wants to know of it (see Exchange::when_ended).
    bool sending_ended = false;
    std::function<void()> on_sending_ended;
    asio::steady_timer timer;
    Clock::time_point timer_at = never;  // the expiry of the pending wait, never for none

    void close() {
        if (has_stream && !closed) {
            closed = true;
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream).close(ignored);
        }
    }

    // Closes the stream (whole) or cancels its reads when `at` passes before
    // the read deadline is cleared.
    void deadline(Clock::time_point at, bool whole) {
        read_due = at;
        read_whole = whole;
        watch(at);
    }
    void clear_read() { read_due = never; }

    // Wakes `wake` when `at` passes before the answer's deadline is cleared.
    void answer_deadline(Clock::time_point at, std::weak_ptr<AnswerWait> wake) {
        late_due = at;
        late_wake = std::move(wake);
        peer_due = Clock::now() + peer_watch_after;
        watch(std::min(at, peer_due));
    }
    void clear_answer() {
        late_due = never;
        late_wake.reset();
        peer_due = never;
        on_sending_ended = nullptr;
        if (auto watching = std::move(peer_watch)) {
            watching->emit(asio::cancellation_type::all);
        }
    }

    void stop_timer() {
        read_due = never;
        clear_answer();
        timer_at = never;
        timer.cancel();
    }

  private:
    void watch(Clock::time_point at) {
        if (at < timer_at) {
            arm(at);
        }
    }

    void arm(Clock::time_point at) {
        timer_at = at;
        // Moving the expiry ends a pending wait with operation_aborted.
        timer.expires_at(at);
        timer.async_wait([weak = self](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            if (auto c = weak.lock()) {
                c->fired();
            }
        });
    }

    void fired() {
        timer_at = never;
        const auto now = Clock::now();
        if (!has_stream) {
            // Taken over: only the answer's deadline is left to keep.
            read_due = never;
        } else if (read_due <= now) {
            read_due = never;
            if (read_whole) {
                close();
            } else {
                boost::system::error_code ignored;
                beast::get_lowest_layer(stream).cancel(ignored);
            }
        }
        std::weak_ptr<AnswerWait> wake;
        if (late_due <= now) {
            wake = std::exchange(late_wake, {});
            late_due = never;
        }
        if (peer_due <= now) {
            peer_due = never;
            watch_peer();
        }
        watch(std::min({read_due, late_due, peer_due}));
        // Last: the serving loop goes on from here, and may set deadlines.
        if (auto waiting = wake.lock()) {
            waiting->wake();
        }
    }

    // Until the answer is given: a client that reset its connection drops
    // the routes' work for it. Bytes that come (a body, the next request, a
    // TLS close_notify) are left where they are, and so is the end of what
    // the client sends (a FIN: `nc -N`, a shutdown of its side after its
    // requests): it may still read the answers to every request it sent,
    // and the answer awaited is told (a client that closed its connection
    // whole sends the same FIN). From then on a reset alone ends the
    // connection. Looked at once before the wait, for what came before it.
    void watch_peer() {
        if constexpr (watchable) {
            const auto seen = [](Conn& c) {
                char byte = 0;
                const auto fd = beast::get_lowest_layer(c.stream).native_handle();
                const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n >= 0) {
                    c.watch_reset();
                    return true;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    return false;
                }
                c.peer_gone();
                return true;
            };
            if (!seen(*this)) {
                watch_for(asio::socket_base::wait_read, [seen](Conn& c) {
                    if (!seen(c)) {
                        c.watch_peer();
                    }
                });
            }
        }
    }

    // After bytes came: the socket's error (a reset; bytes raise none),
    // and a reset that came with them already; and, until it came, the end
    // of what the client sends behind its bytes (each later byte wakes the
    // watch once, as the FIN does).
    void watch_reset() {
        if constexpr (watchable) {
            if (!has_stream || closed || peer_watch) {
                return;
            }
            const auto polled = peer_polled();
            if ((polled & (POLLHUP | POLLERR)) != 0) {
                peer_gone();
                return;
            }
            if ((polled & POLLRDHUP) != 0) {
                ended_sending();
            }
            // Else urgent data, say: the watch goes on.
            watch_for(sending_ended ? asio::socket_base::wait_error : asio::socket_base::wait_read,
                      [](Conn& c) { c.watch_reset(); });
        }
    }

    void ended_sending() {
        if (!sending_ended) {
            sending_ended = true;
            if (auto told = std::exchange(on_sending_ended, nullptr)) {
                told();
            }
        }
    }

    static constexpr bool watchable = requires(beast::lowest_layer_type<Stream> & socket) {
        socket.native_handle();
        socket.async_wait(asio::socket_base::wait_read, [](boost::system::error_code) {});
    };

    // Waits for `what` on the socket, when nothing watches it yet, and then
    // gives the connection to `seen`, unless the wait failed or the
    // connection ended meanwhile.
    template <class Seen>
    void watch_for(asio::socket_base::wait_type what, Seen seen) {
        if (!has_stream || closed || peer_watch) {
            return;
        }
        auto& socket = beast::get_lowest_layer(stream);
        peer_watch = std::make_shared<asio::cancellation_signal>();
        // The wait holds its signal until it ends: the signal is where the
        // wait keeps what cancels it.
        socket.async_wait(
            what, asio::bind_cancellation_slot(
                      peer_watch->slot(), [weak = self, held = peer_watch,
                                           seen = std::move(seen)](boost::system::error_code ec) {
                          auto c = weak.lock();
                          if (ec || !c || !c->has_stream || c->closed) {
                              return;
                          }
                          if (c->peer_watch == held) {
                              c->peer_watch.reset();
                          }
                          seen(*c);
                      }));
    }

    // What the client's socket shows now. The client reset the connection
    // (POLLHUP or POLLERR): its socket is closed for good, whatever bytes
    // it holds unread (a TCP socket's state is then closed, where one whose
    // client only closed its side waits to close). A stream of the link
    // socket whose far end closed hangs up, the same. It ended what it
    // sends, bytes unread or not (POLLRDHUP).
    short peer_polled() {
        pollfd polled{beast::get_lowest_layer(stream).native_handle(), POLLIN | POLLRDHUP, 0};
        return ::poll(&polled, 1, 0) == 1 ? polled.revents : 0;
    }

    void peer_gone() {
        abandoned = true;
        if (auto cancel = call_cancel.lock()) {
            cancel->emit(asio::cancellation_type::terminal);
        }
        close();
    }
};

// Zeroes an answer's body: it may carry a secret (a sign-in's token, a new
// API key) that the routes cannot all be trusted to mark. Its whole room: a
// HEAD answer's body was emptied of what it held, not wiped. Bytes the body
// shares with other answers (a page file's copy) are theirs too, and are
// let go of, not wiped.
inline void wipe_body(Response& res) {
    auto& body = res.body();
    OPENSSL_cleanse(body.data(), body.capacity());
    if (body.shared()) {
        body.clear();
    }
}

template <class Stream>
struct Call : AnswerWait {
    explicit Call(std::shared_ptr<Conn<Stream>> c) : conn(std::move(c)) {}
    // An answer that came after the loop gave up on it was never written.
    ~Call() {
        if (response) {
            wipe_body(*response);
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // Keeps the connection alive for as long as the routes may use the
    // exchange, even after their answer was given up on.
    std::shared_ptr<Conn<Stream>> conn;
    Exchange exchange;
    std::optional<Response> response;
    bool finished = false;
    bool failed = false;
    std::shared_ptr<asio::cancellation_signal> cancel =
        std::make_shared<asio::cancellation_signal>();
};

// Zeroes the values of a served request's header lines where they stand.
inline void wipe_lines(RequestHead& head) {
    for (const auto& field : head) {
        const auto value = field.value();
        OPENSSL_cleanse(const_cast<char*>(value.data()), value.size());
    }
}

// Zeroes what the buffer holds beyond the bytes still to be read: a body may
// carry a secret (a sign-in's password), which would otherwise stay in the
// connection's buffer for as long as the connection lives.
inline void wipe_spent(ReadBuffer& buffer) {
    auto spare = buffer.prepare(buffer.capacity() - buffer.size());
    OPENSSL_cleanse(spare.data(), spare.size());
}

// A stream whose bytes go straight into a socket (no TLS records between):
// an answer can be offered to the kernel at once.
template <class Stream>
concept DirectSocket = requires(Stream& s) {
    { s.next_layer().native_handle() } -> std::same_as<int>;
};

// Offers `out` to the socket without waiting; the bytes it took (0 when its
// buffer is full, or with `ec` set when the connection failed).
inline std::size_t send_now(int fd, const std::array<asio::const_buffer, 2>& out,
                            boost::system::error_code& ec) {
    std::array<iovec, 2> parts{};
    std::size_t count = 0;
    for (const auto& b : out) {
        if (b.size() != 0) {
            parts[count].iov_base = const_cast<void*>(b.data());
            parts[count].iov_len = b.size();
            ++count;
        }
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    for (;;) {
        const auto n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = boost::system::error_code(errno, boost::system::system_category());
        }
        return 0;
    }
}

// What of `out` is left after its first `sent` bytes.
inline std::array<asio::const_buffer, 2> after(const std::array<asio::const_buffer, 2>& out,
                                               std::size_t sent) {
    if (sent < out[0].size()) {
        return {out[0] + sent, out[1]};
    }
    return {asio::const_buffer(), out[1] + (sent - out[0].size())};
}

// Appends the head of `res` as Beast's serializer writes it: the status
// line (the reason given, else the standard one), each field in order, then
// `last` (a whole field line, or nothing), and the blank line.
inline void append_head(std::string& out, const Response& res, std::string_view last = {}) {
    const unsigned version = res.version();
    const unsigned code = res.result_int();
    const char line[] = {'H',
                         'T',
                         'T',
                         'P',
                         '/',
                         static_cast<char>('0' + version / 10 % 10),
                         '.',
                         static_cast<char>('0' + version % 10),
                         ' ',
                         static_cast<char>('0' + code / 100 % 10),
                         static_cast<char>('0' + code / 10 % 10),
                         static_cast<char>('0' + code % 10),
                         ' '};
    out.append(line, sizeof line);
    const auto reason = res.reason();
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    for (const auto& field : res) {
        const auto name = field.name_string();
        const auto value = field.value();
        out.append(name.data(), name.size());
        out.append(": ");
        out.append(value.data(), value.size());
        out.append("\r\n");
    }
    out.append(last);
    out.append("\r\n");
}

// Parses what the connection's buffer holds of a request head: need_more
// while the head is not all there (and the buffer then empty), no error once
// it is, or the parser's error.
template <class Stream>
boost::system::error_code parse_head(Conn<Stream>& conn) {
    boost::system::error_code ec = bhttp::error::need_more;
    if (conn.buffer.size() != 0) {
        ec = {};
        const auto bytes = conn.buffer.data();
        const auto used = conn.parser->put(bytes, ec);
        // The head's lines are the parser's now: their bytes here (a bearer
        // token, a session cookie) are wiped as they are spent.
        OPENSSL_cleanse(bytes.data(), used);
        conn.buffer.consume(used);
        if (!ec && !conn.parser->is_header_done()) {
            ec = bhttp::error::need_more;
        }
    }
    return ec;
}

// Captures the bare pointer (small enough to live inside the function
// object); the exchange's Call owns the connection.
template <class Stream>
decltype(Exchange::read_body) body_reader(Conn<Stream>* conn) {
    return [conn](std::size_t limit) -> asio::awaitable<std::expected<std::string, BodyError>> {
        if (conn->body_asked || conn->abandoned || !conn->has_stream || !conn->parser) {
            co_return std::unexpected(BodyError::Unreadable);
        }
        conn->body_asked = true;
        auto& head_parser = *conn->parser;
        if (head_parser.is_done()) {
            conn->body_done = true;
            co_return std::string();
        }
        if (auto length = head_parser.content_length(); length && *length > limit) {
            co_return std::unexpected(BodyError::TooLarge);
        }
        if (std::chrono::steady_clock::now() >= conn->body_deadline) {
            co_return std::unexpected(BodyError::Unreadable);
        }
        bhttp::request_parser<bhttp::string_body, SmallBlocks<char>> parser(std::move(head_parser));
        parser.body_limit(limit);
        // What of the body came in with the head is parsed from the buffer
        // at once; only a body that is not all there yet is read, so a small
        // request costs no read that needs no I/O.
        boost::system::error_code ec;
        while (!parser.is_done() && conn->buffer.size() != 0) {
            const auto used = parser.put(conn->buffer.data(), ec);
            conn->buffer.consume(used);
            if (ec == bhttp::error::need_more) {
                ec = {};
                break;
            }
            if (ec || used == 0) {
                break;
            }
        }
        if (!ec && !parser.is_done()) {
            conn->deadline(conn->body_deadline, false);
            auto [read_ec, n] =
                co_await bhttp::async_read(conn->stream, conn->buffer, parser, tuple_awaitable);
            conn->clear_read();
            ec = read_ec;
        }
        wipe_spent(conn->buffer);
        if (ec) {
            OPENSSL_cleanse(parser.get().body().data(), parser.get().body().capacity());
            co_return std::unexpected(ec == bhttp::error::body_limit ? BodyError::TooLarge
                                                                     : BodyError::Unreadable);
        }
        conn->body_done = true;
        co_return std::move(parser.get().body());
    };
}

// The body at once when the buffer holds all of it: a Content-Length body
// (or none) handed to the route in place, then spent and wiped; a chunked
// body, or one not all there, is left to body_reader.
template <class Stream>
decltype(Exchange::body_now) body_giver(Conn<Stream>* conn) {
    return [conn](std::size_t limit, BodyUse use) {
        if (conn->body_asked || conn->abandoned || !conn->has_stream || !conn->parser) {
            conn->body_asked = true;
            use(std::unexpected(BodyError::Unreadable));
            return true;
        }
        auto& head_parser = *conn->parser;
        if (head_parser.is_done()) {
            conn->body_asked = true;
            conn->body_done = true;
            use(std::string_view());
            return true;
        }
        const auto length = head_parser.content_length();
        if (!length || head_parser.chunked()) {
            return false;
        }
        if (*length > limit) {
            conn->body_asked = true;
            use(std::unexpected(BodyError::TooLarge));
            return true;
        }
        if (conn->buffer.size() < *length) {
            return false;
        }
        conn->body_asked = true;
        if (std::chrono::steady_clock::now() >= conn->body_deadline) {
            use(std::unexpected(BodyError::Unreadable));
            return true;
        }
        // Spent and wiped however `use` ends.
        struct Spend {
            ReadBuffer& buffer;
            std::size_t length;
            ~Spend() {
                auto bytes = buffer.data();
                OPENSSL_cleanse(bytes.data(), length);
                buffer.consume(length);
            }
        } spend{conn->buffer, static_cast<std::size_t>(*length)};
        conn->body_done = true;
        const auto bytes = conn->buffer.data();
        use(std::string_view(static_cast<const char*>(bytes.data()), spend.length));
        return true;
    };
}

// The routes' call when it waits, as a task of its own: the serving loop
// may give up on it. The routes are held for as long as their task runs.
template <class Stream>
asio::awaitable<void> answer(std::shared_ptr<Call<Stream>> call,
                             std::shared_ptr<const Respond> router,
                             asio::awaitable<Response> answering) {
    call->response = co_await std::move(answering);
    router.reset();
}

template <class Stream>
asio::awaitable<void> serve_requests(std::shared_ptr<Conn<Stream>> conn, Peer peer,
                                     std::shared_ptr<const Respond> router, ConnectionLimits limits,
                                     std::shared_ptr<Connections> connections) {
    auto ex = co_await asio::this_coro::executor;
    // The last request's call when its answer was given at once: the next
    // request takes it again (and its cancellation signal) instead of
    // making both anew.
    std::shared_ptr<Call<Stream>> spare;
    for (;;) {
        if (connections->stopping()) {
            break;
        }
        conn->parser.emplace();
        conn->body_asked = false;
        conn->body_done = false;
        conn->idle = true;
        conn->deadline(std::chrono::steady_clock::now() + limits.header_read, true);
        // What the buffer holds is parsed at once, and each read goes
        // straight into the buffer, without a composed read operation (and
        // its handler and work tracking) or a coroutine frame of its own.
        auto ec = parse_head(*conn);
        while (ec == bhttp::error::need_more) {
            if (conn->closed) {
                ec = asio::error::operation_aborted;
                break;
            }
            const auto room = conn->buffer.prepare(beast::read_size(conn->buffer, 65536));
            boost::system::error_code read_ec;
            std::size_t got = 0;
            if constexpr (DirectSocket<Stream>) {
                // After an answer the next request is seldom there yet: a
                // read that found the socket empty is not tried again
                // before the socket signals more.
                auto reading = async_read_drained(conn->stream.next_layer(), room, tuple_awaitable);
                std::tie(read_ec, got) = co_await std::move(reading);
            } else {
                std::tie(read_ec, got) =
                    co_await conn->stream.async_read_some(room, tuple_awaitable);
            }
            conn->buffer.commit(got);
            ec = read_ec ? read_ec : parse_head(*conn);
        }
        std::size_t n = 0;
        conn->idle = false;
        conn->clear_read();
        if (ec || conn->closed) {
            break;
        }
        conn->body_deadline = std::chrono::steady_clock::now() + limits.body;

        std::shared_ptr<Call<Stream>> call;
        if (spare && spare.use_count() == 1) {
            // Its exchange's peer and functions are this connection's still.
            call = std::move(spare);
            call->response.reset();
        } else {
            call = std::make_shared<Call<Stream>>(conn);
            call->exchange.peer = peer;
            call->exchange.read_body = body_reader<Stream>(conn.get());
            call->exchange.body_now = body_giver<Stream>(conn.get());
            call->exchange.take_stream = [conn = conn.get()]() -> std::unique_ptr<AnyStream> {
                if (!conn->has_stream || conn->abandoned) {
                    return nullptr;
                }
                // The answer's deadline still holds for the routes' call.
                conn->clear_read();
                conn->has_stream = false;
                // A stream type may say what becomes of a stream that a
                // route keeps (`kept_long`, beside the type): the listener's
                // move to a lane of their own.
                if constexpr (requires { kept_long(conn->stream); }) {
                    kept_long(conn->stream);
                }
                return std::make_unique<AnyStream>(std::move(conn->stream));
            };
            call->exchange.signed_in = [conn = conn.get()](const Credential& credential) {
                // A stream type may want to know (`signed_in`, beside the
                // type): the listener's keeps its slot through the request.
                if constexpr (requires { signed_in(conn->stream, credential); }) {
                    if (conn->has_stream) {
                        return signed_in(conn->stream, credential);
                    }
                }
                return Keeping::Kept;
            };
            call->exchange.when_ended = [conn = conn.get()](std::function<void()> ended) {
                if (conn->sending_ended) {
                    ended();
                } else {
                    conn->on_sending_ended = std::move(ended);
                }
            };
            call->exchange.remain = [connections](std::function<void()> finish,
                                                  std::function<void()> abort) {
                return std::static_pointer_cast<void>(
                    std::make_shared<Connections::Ticket>(connections->enter(Connections::Hooks{
                        .finish = std::move(finish), .abort = std::move(abort)})));
            };
        }
        spare.reset();
        // A stream type may want to know that the client gave a whole
        // request, its body all there (`heard`, beside the type): the
        // listener's then ranks its slot above those of connections that
        // gave less until it is answered.
        if constexpr (requires { heard(conn->stream); }) {
            const auto& given = *conn->parser;
            const auto length = given.content_length();
            if (given.is_done() || (length && !given.chunked() && conn->buffer.size() >= *length)) {
                heard(conn->stream);
            }
        }
        // The parser keeps what it needs to read the body; the head moves.
        call->exchange.head = std::move(conn->parser->get());
        const bool head_only = call->exchange.head.method() == bhttp::verb::head;
        const bool wants_keep_alive = keeps_alive(call->exchange.head);
        const unsigned version = call->exchange.head.version();
        conn->call_cancel = call->cancel;

        // Routes that answer without waiting give the answer right here,
        // without a task. A task that ends before its first wait ends
        // inside spawn_now: then too the loop goes on at once, with no
        // round of the lane's run loop between. (What the routes throw
        // before they give a reply ends the connection, as a failed task
        // does.)
        auto reply = (*router)(call->exchange);
        const bool at_once = reply.ready();
        if (at_once) {
            call->response.emplace(std::move(reply.response()));
            call->finished = true;
        } else {
            runtime::spawn_now(
                ex, answer<Stream>(call, router, std::move(reply).task()),
                asio::bind_cancellation_slot(call->cancel->slot(), [call](std::exception_ptr e) {
                    call->failed = e != nullptr;
                    call->finished = true;
                    call->wake();
                }));
        }
        if (!call->finished) {
            // The call's end wakes the loop; so does the answer's deadline.
            // While it waits, only the call holds itself (see AnswerWait).
            const std::weak_ptr<Call<Stream>> answering = call;
            conn->answer_deadline(std::chrono::steady_clock::now() + limits.response, answering);
            auto woken = until_woken(std::move(call), asio::use_awaitable);
            co_await std::move(woken);
            // Whoever woke the loop holds the call still.
            call = answering.lock();
            conn->clear_answer();
            if (!call) {
                break;
            }
        }

        if (!call->finished) {
            // The routes' work is dropped; what they read of the body is
            // unknown, so the connection ends after this answer.
            conn->abandoned = true;
            call->cancel->emit(asio::cancellation_type::terminal);
            if (!conn->has_stream || conn->closed) {
                break;
            }
            Response r = late();
            r.version(version == 10 ? 10 : 11);
            r.keep_alive(false);
            co_await bhttp::async_write(conn->stream, r, tuple_awaitable);
            break;
        }
        if (!conn->has_stream || call->failed || !call->response || conn->closed) {
            break;
        }
        Response& res = *call->response;
        // Each answer's body is wiped once written, as its head is, however
        // the write ends.
        struct WipeBody {
            Response& res;
            ~WipeBody() { wipe_body(res); }
        } wipe_written{res};
        const bool body_consumed =
            conn->body_done || (!conn->body_asked && conn->parser->is_done());
        res.version(version == 10 ? 10 : 11);
        // One pass over the answer's few fields instead of a look-up by name
        // for each question. An answer with its length and without a
        // Connection or Transfer-Encoding field (nearly all) gets the
        // Connection line that Beast's keep_alive would add, at the end of
        // the head; any other goes through Beast as it is.
        bool has_connection = false;
        bool has_length = false;
        bool has_coding = false;
        for (const auto& field : res) {
            switch (field.name()) {
                case bhttp::field::connection:
                    has_connection = true;
                    break;
                case bhttp::field::content_length:
                    has_length = true;
                    break;
                case bhttp::field::transfer_encoding:
                    has_coding = true;
                    break;
                default:
                    break;
            }
        }
        // A route that answers "Connection: close" ends the connection there.
        const bool route_closes = has_connection && !res.keep_alive();
        const bool keep = wants_keep_alive && body_consumed && !connections->stopping() &&
                          !conn->closed && !route_closes;
        const bool plain = has_length && !has_connection && !has_coding;
        std::string_view connection_line;
        if (plain) {
            if (version == 10 && keep) {
                connection_line = "Connection: keep-alive\r\n";
            } else if (version != 10 && !keep) {
                connection_line = "Connection: close\r\n";
            }
        } else {
            res.keep_alive(keep);
            if (!res.has_content_length() && !res.chunked()) {
                res.prepare_payload();
            }
        }
        boost::system::error_code wec;
        if (!plain && res.chunked()) {
            // The serializer frames the chunks.
            if (head_only) {
                bhttp::response_serializer<Body, Fields> sr(res);
                std::tie(wec, n) =
                    co_await bhttp::async_write_header(conn->stream, sr, tuple_awaitable);
            } else {
                std::tie(wec, n) = co_await bhttp::async_write(conn->stream, res, tuple_awaitable);
            }
        } else {
            // The head made in one piece and the body beside it: one gather
            // write, without the serializer's views over every field.
            conn->head_out.clear();
            append_head(conn->head_out, res, connection_line);
            const std::array<asio::const_buffer, 2> out{
                asio::buffer(conn->head_out),
                head_only ? asio::const_buffer() : asio::buffer(res.body().bytes())};
            // On a plain socket the kernel takes the answer now, nearly
            // always whole; only what its buffer has no room for waits for
            // the reactor (and for the write stall limit).
            std::size_t sent = 0;
            if constexpr (DirectSocket<Stream>) {
                sent = send_now(conn->stream.next_layer().native_handle(), out, wec);
            }
            if (!wec && sent < asio::buffer_size(out)) {
                const auto rest = after(out, sent);
                std::tie(wec, n) = co_await asio::async_write(conn->stream, rest, tuple_awaitable);
            }
            OPENSSL_cleanse(conn->head_out.data(), conn->head_out.size());
            conn->head_out.clear();
        }
        // The request's head goes once it is served, its lines wiped as
        // their blocks go back (see SmallBlocks). While the routes' end
        // still holds the call (it resumed this loop), the lines are wiped
        // in place: the head goes with the call.
        if (call.use_count() == 1) {
            call->exchange.head = RequestHead();
        } else {
            wipe_lines(call->exchange.head);
        }
        if (wec || !keep) {
            break;
        }
        // A stream type may want to know that the connection waits for its
        // next request (`between_requests`, beside the type), and may say
        // that it is to end instead: the listener's offers its slot again.
        if constexpr (requires { between_requests(conn->stream); }) {
            if (!between_requests(conn->stream)) {
                break;
            }
        }
        if (at_once) {
            // Nothing began with it that could still hold it or its signal.
            call->finished = false;
            spare = std::move(call);
        }
    }
}

template <class Stream>
asio::awaitable<void> serve(Stream stream, Peer peer, std::shared_ptr<const Respond> router,
                            ConnectionLimits limits, std::shared_ptr<Connections> connections) {
    auto conn = std::make_shared<Conn<Stream>>(std::move(stream));
    conn->self = conn;
    auto ex = conn->stream.get_executor();
    std::weak_ptr<Conn<Stream>> weak = conn;
    auto ticket = connections->enter(Connections::Hooks{
        .finish =
            [weak, ex] {
                asio::post(ex, [weak] {
                    if (auto c = weak.lock(); c && c->idle) {
                        c->close();
                    }
                });
            },
        .abort =
            [weak, ex] {
                asio::post(ex, [weak] {
                    if (auto c = weak.lock()) {
                        c->abandoned = true;
                        if (auto cancel = c->call_cancel.lock()) {
                            cancel->emit(asio::cancellation_type::terminal);
                        }
                        c->close();
                    }
                });
            },
    });
    // A stream type may say when its connection gave way to a newer one
    // (`when_given_up`, beside the type; its socket is closed by then):
    // what the routes do for it is dropped, as at the drain's limit, so
    // that nothing waits on behalf of a client that is gone.
    if constexpr (requires { when_given_up(conn->stream, std::function<void()>()); }) {
        when_given_up(conn->stream, [weak] {
            if (auto c = weak.lock()) {
                c->abandoned = true;
                c->closed = true;
                if (auto cancel = c->call_cancel.lock()) {
                    cancel->emit(asio::cancellation_type::terminal);
                }
            }
        });
    }
    try {
        co_await serve_requests<Stream>(conn, peer, std::move(router), limits, connections);
    } catch (...) {
        // A failing connection ends only itself.
    }
    conn->stop_timer();
    if (conn->has_stream && !conn->closed) {
        // A polite end (close_notify, or a FIN) so that the last answer is
        // not cut off by a reset.
        AnyStream last(std::move(conn->stream));
        conn->has_stream = false;
        co_await last.async_shutdown(tuple_awaitable);
        last.close();
    }
}

}  // namespace hub::http::detail
