#include "outgoing/client.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>

#include "runtime/time.hpp"
#include "runtime/wiped_allocator.hpp"

namespace outgoing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return true;
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_token(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (!token_char(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool is_field_value(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

namespace {

// Pieces of the body are handed out at most this large.
constexpr std::size_t chunk_size = 16 * 1024;
// Room below the parser for a body's bytes as they arrive. The parser asks
// the stream for no more than the buffer holds free, and after the head that
// is a few hundred bytes: a 16 KiB TLS record would come out in dozens of
// reads, each a turn of the event loop. This much takes whole records.
constexpr std::size_t body_read_size = 64 * 1024;
// A streamed request body goes out in pieces of at most this much, so that
// what is held stays small whatever the body's length.
constexpr std::size_t streamed_piece = 1024 * 1024;
// Interim answers passed over before the final one is taken as it is.
constexpr int max_interim = 8;

void wipe(std::string& s) {
    s.resize(s.capacity());
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

bool target_text(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

// The head as it goes on the wire; the caller wipes it.
std::optional<std::string> write_head(const Request& r) {
    if (!is_token(r.method) || !target_text(r.target) || r.host.empty() ||
        !is_field_value(r.host) || !is_field_value(r.user_agent)) {
        return std::nullopt;
    }
    // Reserved once at its full size: a reallocation would leave a copy of
    // the secrets in freed memory.
    std::size_t size =
        r.method.size() + r.target.size() + r.host.size() + r.user_agent.size() + 128;
    for (const auto& h : r.headers) {
        size += h.name.size() + h.value.size() + 4;
    }
    std::string out;
    out.reserve(size);
    out += r.method;
    out += ' ';
    out += r.target;
    out += " HTTP/1.1\r\nHost: ";
    out += r.host;
    out += "\r\n";
    if (!r.user_agent.empty()) {
        out += "User-Agent: ";
        out += r.user_agent;
        out += "\r\n";
    }
    for (const auto& h : r.headers) {
        if (!is_token(h.name) || !is_field_value(h.value)) {
            wipe(out);
            return std::nullopt;
        }
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    if (r.body) {
        out += fmt::format("Content-Length: {}\r\n", r.body->size());
    } else if (r.streamed) {
        out += fmt::format("Content-Length: {}\r\n", r.streamed->length);
    }
    out += r.keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
    return out;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

Request::~Request() {
    // A webhook's path and query can be its secret.
    wipe(target);
    for (auto& h : headers) {
        wipe(h.value);
    }
    if (body) {
        wipe(*body);
    }
}

bool Error::os_error() const {
    return code.category() == boost::system::system_category();
}

bool Error::certificate_refused() const {
    return stage == Stage::Tls && code.category() == asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(code.value())) ==
               SSL_R_CERTIFICATE_VERIFY_FAILED;
}

std::string display(const Error& e) {
    std::string_view stage;
    switch (e.stage) {
        case Stage::Connect:
            stage = "connecting";
            break;
        case Stage::Tls:
            stage = "the TLS handshake";
            break;
        case Stage::Send:
            stage = "sending the request";
            break;
        case Stage::Head:
            stage = "reading the response head";
            break;
        case Stage::Body:
            stage = "reading the body";
            break;
    }
    return fmt::format("{} failed: {}", stage, e.code.message());
}

struct Response::State {
    asio::ssl::context context{asio::ssl::context::tls_client};
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream;
    bool tls = false;
    // Wiped as its memory is given back, grown or gone with its connection:
    // it may hold what a response said of a secret.
    beast::basic_flat_buffer<runtime::WipedAllocator<char>> buffer;
    // Made anew for each head read: a parser reads one message.
    std::optional<http::response_parser<http::buffer_body>> parser;
    SocketAddr peer;
    std::optional<std::string> leaf;

    asio::ip::tcp::socket& socket() { return stream->next_layer(); }
};

struct Connection::Held {
    std::unique_ptr<Response::State> state;
};

Connection::Connection(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

SocketAddr Connection::peer() const {
    return held_->state->peer;
}

std::optional<Connection> Response::release() && {
    if (!state_ || !state_->parser || !state_->parser->is_done() || !state_->parser->keep_alive() ||
        state_->buffer.size() != 0) {
        return std::nullopt;
    }
    state_->parser.reset();
    // What the buffer held of the last response stays in its memory, read
    // or not: given back (and so wiped) while the connection waits.
    state_->buffer.shrink_to_fit();
    auto held = std::make_unique<Connection::Held>();
    held->state = std::move(state_);
    return Connection(std::move(held));
}

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const {
    return state_->parser->get().result_int();
}

const Head& Response::head() const {
    return state_->parser->get().base();
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    const auto& h = head();
    auto it = h.find(name);
    if (it == h.end()) {
        return std::nullopt;
    }
    return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::uint64_t> Response::content_length() const {
    auto n = state_->parser->content_length();
    if (!n) {
        return std::nullopt;
    }
    return *n;
}

SocketAddr Response::peer() const {
    return state_->peer;
}

const std::optional<std::string>& Response::leaf_certificate() const {
    return state_->leaf;
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Response::chunk() {
    // No larger than what is left of a body of known length: a piece is
    // allocated, filled and wiped whole, and most bodies are small.
    std::size_t size = chunk_size;
    if (const auto left = state_->parser->content_length_remaining(); left && *left > 0) {
        size = static_cast<std::size_t>(std::min<std::uint64_t>(*left, chunk_size));
    }
    std::string piece(size, '\0');
    auto got = co_await read_into(std::span<char>(piece.data(), piece.size()));
    if (!got) {
        co_return std::unexpected(got.error());
    }
    if (*got == 0) {
        co_return std::nullopt;
    }
    piece.resize(*got);
    co_return piece;
}

asio::awaitable<std::expected<std::size_t, Error>> Response::read_into(std::span<char> room) {
    State& st = *state_;
    if (!st.parser->is_done() && st.buffer.capacity() - st.buffer.size() < body_read_size) {
        // Only for a body longer than what already fits: most are small.
        const auto left = st.parser->content_length_remaining();
        if (!left || *left > st.buffer.capacity() - st.buffer.size()) {
            st.buffer.reserve(st.buffer.size() + body_read_size);
        }
    }
    while (!st.parser->is_done()) {
        st.parser->get().body().data = room.data();
        st.parser->get().body().size = room.size();
        st.parser->get().body().more = true;
        error_code ec;
        if (st.tls) {
            co_await http::async_read(*st.stream, st.buffer, *st.parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await http::async_read(st.socket(), st.buffer, *st.parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (ec) {
            co_return std::unexpected(Error{Stage::Body, ec});
        }
        const std::size_t got = room.size() - st.parser->get().body().size;
        if (got != 0) {
            co_return got;
        }
    }
    co_return 0;
}

namespace {

std::optional<std::string> leaf_of(SSL* ssl) {
    std::unique_ptr<X509, X509Free> leaf(SSL_get1_peer_certificate(ssl));
    if (!leaf) {
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509(leaf.get(), &der);
    if (size <= 0) {
        return std::nullopt;
    }
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

}  // namespace

namespace {

asio::awaitable<error_code> connect_once(asio::ip::tcp::socket* socket, SocketAddr address) {
    error_code ec;
    co_await socket->async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

template <class Buffers>
asio::awaitable<error_code> write_all(Response::State* st, Buffers out) {
    error_code ec;
    if (st->tls) {
        co_await asio::async_write(*st->stream, out, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await asio::async_write(st->socket(), out,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
}

// The pieces of a streamed body, one after the other through one buffer.
asio::awaitable<error_code> write_streamed(Response::State* st, StreamedBody* body) {
    std::vector<char> piece(streamed_piece);
    for (std::uint64_t left = body->length; left > 0;) {
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        const std::span<char> into(piece.data(), room);
        auto got = co_await body->next(into);
        if (!got) {
            co_return got.error();
        }
        if (*got == 0 || *got > room) {
            co_return boost::system::errc::make_error_code(boost::system::errc::io_error);
        }
        const asio::const_buffer bytes(piece.data(), *got);
        const error_code ec = co_await write_all(st, bytes);
        if (ec) {
            co_return ec;
        }
        left -= *got;
    }
    co_return error_code{};
}

// Sends the head and body on a connected (and shaken hands) stream and reads
// the final response's head.
asio::awaitable<std::expected<Response, Error>> exchange(std::unique_ptr<Response::State> st,
                                                         std::string* head, Request* request) {
    std::array<asio::const_buffer, 2> out{
        asio::buffer(*head), request->body ? asio::buffer(*request->body) : asio::const_buffer()};
    error_code ec = co_await write_all(st.get(), out);
    if (!ec && !request->body && request->streamed) {
        ec = co_await write_streamed(st.get(), &*request->streamed);
    }
    if (ec) {
        co_return std::unexpected(Error{Stage::Send, ec});
    }

    // Interim answers (100 Continue and the like) are passed over: the final
    // one follows on the same connection.
    for (int interim = 0;; ++interim) {
        st->parser.emplace();
        st->parser->header_limit(static_cast<std::uint32_t>(head_limit));
        st->parser->body_limit(boost::none);
        if (request->method == "HEAD") {
            st->parser->skip(true);
        }
        if (st->tls) {
            co_await http::async_read_header(*st->stream, st->buffer, *st->parser,
                                             asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await http::async_read_header(st->socket(), st->buffer, *st->parser,
                                             asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            co_return std::unexpected(Error{Stage::Head, ec});
        }
        const unsigned status = st->parser->get().result_int();
        if (status < 100 || status > 199 || status == 101 || interim == max_interim) {
            break;
        }
    }
    co_return Response(std::move(st));
}

}  // namespace

asio::awaitable<std::expected<Response, Error>> send(Destination to, Request request) {
    auto head = write_head(request);
    if (!head) {
        co_return std::unexpected(Error{Stage::Send, boost::system::errc::make_error_code(
                                                         boost::system::errc::invalid_argument)});
    }
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe(s); }
    } wipe_head{*head};

    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_unique<Response::State>();
    error_code last = asio::error::host_not_found;
    bool connected = false;
    for (const auto& address : to.addresses) {
        asio::ip::tcp::socket socket(ex);
        error_code ec;
        if (to.connect_limit > std::chrono::steady_clock::duration::zero()) {
            auto done = co_await runtime::timeout(to.connect_limit, connect_once(&socket, address));
            ec = done ? *done : error_code(asio::error::timed_out);
        } else {
            ec = co_await connect_once(&socket, address);
        }
        if (!ec) {
            // A request's head and body go out in small writes, each of
            // which Nagle's algorithm would hold for the one before's
            // acknowledgement.
            socket.set_option(asio::ip::tcp::no_delay(true), ec);
            st->peer = address;
            st->stream.emplace(std::move(socket), st->context);
            connected = true;
            break;
        }
        last = ec;
    }
    if (!connected) {
        co_return std::unexpected(Error{Stage::Connect, last});
    }

    error_code ec;
    if (to.tls) {
        st->tls = true;
        if (auto ready =
                prepare_tls(st->context.native_handle(), st->stream->native_handle(), *to.tls);
            !ready) {
            co_return std::unexpected(Error{Stage::Tls, ready.error()});
        }
        co_await st->stream->async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return std::unexpected(Error{Stage::Tls, ec});
        }
        st->leaf = leaf_of(st->stream->native_handle());
    }
    co_return co_await exchange(std::move(st), &*head, &request);
}

asio::awaitable<std::expected<Response, Error>> send(Connection on, Request request) {
    auto head = write_head(request);
    if (!head) {
        co_return std::unexpected(Error{Stage::Send, boost::system::errc::make_error_code(
                                                         boost::system::errc::invalid_argument)});
    }
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe(s); }
    } wipe_head{*head};
    auto st = std::move(on.held_->state);
    co_return co_await exchange(std::move(st), &*head, &request);
}

asio::awaitable<std::expected<Capped, Error>> read_capped(Response& response, std::size_t limit) {
    Capped out;
    for (;;) {
        auto piece = co_await response.chunk();
        if (!piece) {
            co_return std::unexpected(piece.error());
        }
        if (!*piece) {
            co_return out;
        }
        const std::size_t room = limit - out.bytes.size();
        if ((*piece)->size() > room) {
            out.bytes.append(**piece, 0, room);
            out.more = true;
            co_return out;
        }
        out.bytes += **piece;
    }
}

}  // namespace outgoing
