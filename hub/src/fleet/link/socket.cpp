#include "fleet/link/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>

#include "fleet/credentials/secret.hpp"
#include "fleet/link/owned.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::link::socket {

namespace {

using Unix = asio::local::stream_protocol;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::unexpected<Error> failed(Error::Kind k) {
    return std::unexpected(Error::of(k));
}

using Checked = std::expected<void, Error>;

// The ownership check on the blocking pool. It cannot be cut short, so the
// call waits for its answer through a channel it can stop waiting on: a check
// that hangs on a slow file system never holds the call past its deadline,
// and its late answer is dropped.
asio::awaitable<Checked> checked(std::filesystem::path path, uid_t uid) {
    auto [sender, receiver] = runtime::oneshot<Checked>();
    asio::post(runtime::blocking_pool().executor(),
               [sender = std::move(sender), path = std::move(path), uid]() mutable {
                   try {
                       sender.send(owned::check(path, uid));
                   } catch (const std::exception&) {
                       // The sender goes unused: the call sees a lost check.
                   }
               });
    auto got = co_await receiver.recv();
    if (!got) {
        co_return failed(Error::Kind::Connection);
    }
    co_return std::move(*got);
}

// Reads up to the first line feed, the end of the stream, or one byte past
// the longest reply, growing the buffer by doubling.
asio::awaitable<std::expected<Buffer, Error>> read_line(Unix::socket& stream) {
    Buffer buffer(first_size);
    std::size_t filled = 0;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(
            asio::buffer(buffer.data() + filled, buffer.size() - filled), tuple_awaitable);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            break;
        }
        if (ec) {
            co_return failed(Error::Kind::Connection);
        }
        const std::uint8_t* fresh = buffer.data() + filled;
        if (const void* lf = std::memchr(fresh, '\n', n)) {
            filled = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - buffer.data());
            break;
        }
        filled += n;
        if (filled < buffer.size()) {
            continue;
        }
        if (buffer.size() == last_size) {
            break;
        }
        Buffer bigger = grown({buffer.data(), filled}, std::min(2 * buffer.size(), last_size));
        buffer = std::move(bigger);
    }
    if (filled == 0 || filled > longest_reply) {
        co_return failed(Error::Kind::Unreadable);
    }
    buffer.set_used(filled);
    co_return buffer;
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), used_(std::exchange(other.used_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

void Buffer::wipe() {
    credentials::secret::wipe_buffer(bytes_);
    bytes_ = {};
    used_ = 0;
}

Buffer grown(std::span<const std::uint8_t> bytes, std::size_t size) {
    Buffer out(size);
    std::copy_n(bytes.data(), std::min(bytes.size(), size), out.data());
    return out;
}

Control Control::of(std::filesystem::path path) {
    return Control{std::move(path), ::geteuid(), call_limit};
}

asio::awaitable<std::expected<Buffer, Error>> Control::within_limit(wire::Request request) const {
    auto done = co_await runtime::timeout(limit, exchange(request));
    if (!done) {
        co_return failed(Error::Kind::TimedOut);
    }
    co_return std::move(*done);
}

asio::awaitable<std::expected<Buffer, Error>> Control::exchange(wire::Request request) const {
    auto mine = co_await checked(path, uid);
    if (!mine) {
        co_return std::unexpected(mine.error());
    }
    auto executor = co_await asio::this_coro::executor;
    Unix::socket stream(executor);
    // A path too long for a Unix socket address cannot name a socket the
    // agent serves; asio says so by throwing.
    Unix::endpoint at;
    try {
        at = Unix::endpoint(path.native());
    } catch (const std::exception&) {
        co_return failed(Error::Kind::Connection);
    }
    auto [connect_error] = co_await stream.async_connect(at, tuple_awaitable);
    if (connect_error == asio::error::connection_refused ||
        connect_error == boost::system::errc::no_such_file_or_directory) {
        co_return failed(Error::Kind::NotRunning);
    }
    if (connect_error) {
        co_return failed(Error::Kind::Connection);
    }
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        len != sizeof cred) {
        co_return failed(Error::Kind::Connection);
    }
    if (cred.uid != uid) {
        co_return std::unexpected(Error::exposed(peer_reason));
    }
    const std::string line = request.line();
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(line), tuple_awaitable);
    if (write_error) {
        co_return failed(Error::Kind::Connection);
    }
    auto reply = co_await read_line(stream);
    boost::system::error_code ignored;
    stream.close(ignored);
    co_return reply;
}

}  // namespace hub::fleet::link::socket
