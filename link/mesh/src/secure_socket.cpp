// Handshakes and records over TCP.

#include "mesh/secure_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>

#include "mesh/record.hpp"
#include "runtime/time.hpp"

namespace pelko::link::mesh {

namespace {

// Runs a handshake over a TCP socket within a deadline, then carries sealed records over the same
// connection, both in the same length-prefixed framing. The handshake's FrameReader is handed on
// to the SecureSocket, because it may already hold bytes that came after the last handshake
// message. Reading takes a record from that reader and opens it in place. Writing has two steps,
// seal_all and then send_sealed, which take turns over two buffers, so that one batch can be
// sealed while the batch before it is being sent.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Room for one whole message beside a part of the next.
constexpr std::size_t reader_size = 2 * (length_size + max_message);

// End of file, a reset and a broken pipe all say that the peer's end is gone and become Closed;
// other errors become Io.
LinkError io_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe) {
        return LinkError{LinkError::Kind::Closed};
    }
    return LinkError{LinkError::Kind::Io};
}

asio::awaitable<std::expected<void, LinkError>> write_framed(tcp::socket* socket,
                                                             std::span<const std::uint8_t> body) {
    // This buffer lives in the coroutine's frame, so it outlasts the write that points into it.
    // Prefix and body leave in one write.
    std::vector<std::uint8_t> out;
    append_framed(out, body);
    const auto bytes = asio::buffer(out);
    auto [ec, n] = co_await asio::async_write(*socket, bytes, as_result);
    if (ec) {
        co_return std::unexpected(io_error(ec));
    }
    co_return std::expected<void, LinkError>{};
}

struct Secured {
    FrameReader reader;
    Transport transport;
};

asio::awaitable<std::expected<Secured, LinkError>> run_handshake(tcp::socket* socket,
                                                                 HandshakeOptions options,
                                                                 Admission admit) {
    // Copied out now, because options is moved from on the next line and the admission check needs
    // this at the end.
    const bool initiator = options.initiator;
    auto started = Handshake::start(std::move(options));
    if (!started) {
        co_return std::unexpected(LinkError{LinkError::Kind::Refused});
    }
    Handshake hs = std::move(*started);
    FrameReader reader;
    while (!hs.finished()) {
        if (hs.writes_next()) {
            auto message = hs.write({});
            if (!message) {
                co_return std::unexpected(LinkError{LinkError::Kind::Refused});
            }
            const std::span<const std::uint8_t> bytes(*message);
            auto w = co_await write_framed(socket, bytes);
            if (!w) {
                co_return std::unexpected(w.error());
            }
        } else {
            auto message = co_await reader.next(socket);
            if (!message) {
                co_return std::unexpected(message.error());
            }
            // The message is a span into the reader's buffer, so it has to be used up before
            // reader.next is called again.
            if (!hs.read(*message)) {
                co_return std::unexpected(LinkError{LinkError::Kind::Refused});
            }
        }
    }
    // Only the side that did not start the handshake asks admit, and only once the handshake is
    // finished. When admit is not set, no key is refused here.
    if (!initiator && admit && !admit(*hs.remote_static())) {
        co_return std::unexpected(LinkError{LinkError::Kind::Refused});
    }
    auto transport = hs.split();
    co_return Secured{std::move(reader), std::move(*transport)};
}

}  // namespace

std::string_view display(const LinkError& e) {
    switch (e.kind) {
        case LinkError::Kind::Closed:
            return "the mesh peer closed the connection";
        case LinkError::Kind::TimedOut:
            return "the mesh handshake did not finish in time";
        case LinkError::Kind::Refused:
            return "the mesh handshake failed";
        case LinkError::Kind::Broken:
            return "the mesh peer sent what does not open";
        case LinkError::Kind::Io:
            return "the mesh connection failed";
    }
    return "the mesh connection failed";
}

FrameReader::FrameReader() : buffer_(reader_size) {}

// Bytes from begin_ to end_ have been received but not handed out. A message that is already
// complete is returned without touching the socket; otherwise this reads until one is. The
// returned span points into the buffer and holds only until the next call, which may move or
// overwrite those bytes.
asio::awaitable<std::expected<std::span<std::uint8_t>, LinkError>> FrameReader::next(
    tcp::socket* socket) {
    for (;;) {
        auto framed =
            next_framed(std::span<const std::uint8_t>(buffer_).subspan(begin_, end_ - begin_));
        if (!framed) {
            co_return std::unexpected(LinkError{LinkError::Kind::Broken});
        }
        if (*framed) {
            // The message lies in this reader's own buffer.
            const std::size_t at = begin_ + length_size;
            begin_ += (*framed)->consumed;
            co_return std::span<std::uint8_t>(buffer_).subspan(at, (*framed)->body.size());
        }
        // Moves the unfinished message to the front once the space behind it could not take a
        // whole one. The two ranges can overlap, hence memmove. With begin_ at 0 there is nothing
        // to gain, and the step is skipped.
        if (begin_ > 0 && buffer_.size() - end_ < length_size + max_message) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        const auto room = asio::buffer(buffer_.data() + end_, buffer_.size() - end_);
        auto [ec, n] = co_await socket->async_read_some(room, as_result);
        if (ec) {
            co_return std::unexpected(io_error(ec));
        }
        end_ += n;
    }
}

SecureSocket::SecureSocket(tcp::socket socket, FrameReader reader, Transport transport)
    : socket_(std::move(socket)), reader_(std::move(reader)), transport_(std::move(transport)) {}

asio::awaitable<std::expected<std::span<std::uint8_t>, LinkError>> SecureSocket::next_record() {
    auto record = co_await reader_.next(&socket_);
    co_return record;
}

// The opened text lies in the reader's buffer like the record did, so it must be used before the
// next record is fetched.
std::expected<std::span<std::uint8_t>, LinkError> SecureSocket::open_record(
    std::span<std::uint8_t> record) {
    auto text = transport_.open_in_place(record);
    if (!text) {
        return std::unexpected(LinkError{LinkError::Kind::Broken});
    }
    return *text;
}

asio::awaitable<std::expected<void, LinkError>> SecureSocket::read(std::vector<std::uint8_t>& out) {
    auto record = co_await next_record();
    if (!record) {
        co_return std::unexpected(record.error());
    }
    // Opened where it lies, then copied once into room of its exact size.
    auto text = open_record(*record);
    if (!text) {
        co_return std::unexpected(text.error());
    }
    out.assign(text->begin(), text->end());
    co_return std::expected<void, LinkError>{};
}

// Seals a batch into the buffer at filling_, each record as prefix, text and tag. That buffer must
// not be one still being sent, so at most one batch may be sealed ahead of the running send. The
// total is worked out first, so the buffer is not resized between records.
std::expected<void, LinkError> SecureSocket::seal_all(
    std::span<const std::span<const std::uint8_t>> texts) {
    std::size_t total = 0;
    for (auto text : texts) {
        total += length_size + text.size() + tag_size;
    }
    // The records are sealed straight into the buffer, which only grows: a
    // buffer cleared and grown again would be zeroed for every write.
    auto& out = out_[filling_];
    if (out.size() < total) {
        out.resize(total);
    }
    std::size_t at = 0;
    // Stays 0 if a text fails to seal, and filling_ is not flipped either, so a half-filled buffer
    // does not count as a batch.
    sealed_[filling_] = 0;
    for (auto text : texts) {
        if (!transport_.seal_to(text, out.data() + at + length_size)) {
            return std::unexpected(LinkError{LinkError::Kind::Broken});
        }
        const std::size_t n = text.size() + tag_size;
        // The prefix counts the tag too: a sealed length of 300 is written as 1 and 44.
        out[at] = static_cast<std::uint8_t>(n >> 8);
        out[at + 1] = static_cast<std::uint8_t>(n);
        at += length_size + n;
    }
    sealed_[filling_] = total;
    filling_ ^= 1;
    return {};
}

// Sends the batch at sending_ and flips the index before waiting. filling_ and sending_ stay in
// step only if each successful seal_all is followed by exactly one send_sealed.
asio::awaitable<std::expected<void, LinkError>> SecureSocket::send_sealed() {
    const std::size_t from = sending_;
    sending_ ^= 1;
    const auto bytes = asio::buffer(out_[from].data(), sealed_[from]);
    auto [ec, n] = co_await asio::async_write(socket_, bytes, as_result);
    if (ec) {
        co_return std::unexpected(io_error(ec));
    }
    co_return std::expected<void, LinkError>{};
}

// Waits for both to end. An error returned as a value does not cancel the other side, only an
// exception does. If both fail, the send's error is the one returned.
asio::awaitable<std::expected<void, LinkError>> SecureSocket::send_sealed_beside(
    asio::awaitable<std::expected<void, LinkError>> sealing) {
    using namespace asio::experimental::awaitable_operators;
    auto sending = send_sealed();
    auto both = std::move(sending) && std::move(sealing);
    auto r = co_await std::move(both);
    if (!std::get<0>(r)) {
        co_return std::get<0>(r);
    }
    co_return std::get<1>(r);
}

asio::awaitable<std::expected<void, LinkError>> SecureSocket::write(
    std::span<const std::span<const std::uint8_t>> texts) {
    if (auto sealed = seal_all(texts); !sealed) {
        co_return sealed;
    }
    auto sending = send_sealed();
    auto r = co_await std::move(sending);
    co_return r;
}

asio::awaitable<std::expected<void, LinkError>> SecureSocket::write(
    std::span<const std::uint8_t> text) {
    // Both the array and the span over it stay in this frame until the awaited write is done.
    const std::span<const std::uint8_t> one[] = {text};
    const std::span<const std::span<const std::uint8_t>> all(one);
    auto r = co_await write(all);
    co_return r;
}

void SecureSocket::close() {
    boost::system::error_code ignored;
    // A shutdown can fail when the connection is already gone; the close follows regardless.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

asio::awaitable<std::expected<SecureSocket, LinkError>> secure(tcp::socket socket,
                                                               HandshakeOptions options,
                                                               Admission admit) {
    // The steps hold a pointer to the socket parameter, so it may be moved into the SecureSocket
    // only after they have ended.
    auto steps = run_handshake(&socket, std::move(options), std::move(admit));
    auto done = co_await runtime::timeout(handshake_deadline, std::move(steps));
    // There are two layers here: the outer one is empty when the deadline passed, the inner one
    // holds the handshake's own error.
    if (!done) {
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return std::unexpected(LinkError{LinkError::Kind::TimedOut});
    }
    if (!*done) {
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return std::unexpected(done->error());
    }
    co_return SecureSocket(std::move(socket), std::move((*done)->reader),
                           std::move((*done)->transport));
}

}  // namespace pelko::link::mesh
