#pragma once

// A connection stream with its type erased: plain TCP, TLS over TCP or a
// Unix stream handed in by the link agent all look the same to the HTTP
// serving and to the WebSocket code (`beast::websocket::stream<AnyStream>`).
// It models Asio's AsyncReadStream and AsyncWriteStream; whatever the
// listener attached to it (the connection's slot) lives as long as it does,
// and a route may offer that slot to newer connections.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "http/caller.hpp"

namespace hub::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;

// A TLS close_notify that the peer never acknowledges must not hold the
// connection open.
inline constexpr std::chrono::seconds tls_shutdown_limit{5};

namespace detail {

// At most this many buffers of a sequence are passed through one operation;
// a read or write may always do less than asked.
inline constexpr std::size_t max_buffers = 16;

template <class Buffer>
struct BufferList {
    std::array<Buffer, max_buffers> items{};
    std::size_t count = 0;

    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }

    template <class Sequence>
    static BufferList of(const Sequence& sequence) {
        BufferList list;
        for (auto it = asio::buffer_sequence_begin(sequence);
             it != asio::buffer_sequence_end(sequence) && list.count < max_buffers; ++it) {
            Buffer b(*it);
            if (b.size() != 0) {
                list.items[list.count++] = b;
            }
        }
        return list;
    }
};

using ReadBuffers = BufferList<asio::mutable_buffer>;
using WriteBuffers = BufferList<asio::const_buffer>;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;

template <class T>
struct is_ssl_stream : std::false_type {};
template <class T>
struct is_ssl_stream<asio::ssl::stream<T>> : std::true_type {};

class StreamBase {
  public:
    virtual ~StreamBase() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual void read_some(ReadBuffers buffers, IoHandler handler) = 0;
    virtual void write_some(WriteBuffers buffers, IoHandler handler) = 0;
    virtual void shutdown(DoneHandler handler) = 0;
    virtual void cancel() = 0;
    virtual void close() = 0;
    virtual bool is_open() = 0;
    virtual std::shared_ptr<void> offer_slot(std::function<void()> give_up) = 0;
    virtual Keeping keep_as(const Credential& credential) = 0;
};

template <class Stream>
class StreamModel final : public StreamBase {
  public:
    explicit StreamModel(Stream stream) : stream_(std::move(stream)) {}
    ~StreamModel() override {
        if (pending_shutdown_) {
            *pending_shutdown_ = false;
        }
    }
    StreamModel(const StreamModel&) = delete;
    StreamModel& operator=(const StreamModel&) = delete;

    Stream& stream() { return stream_; }

    asio::any_io_executor executor() override { return stream_.get_executor(); }

    void read_some(ReadBuffers buffers, IoHandler handler) override {
        stream_.async_read_some(buffers, std::move(handler));
    }

    void write_some(WriteBuffers buffers, IoHandler handler) override {
        stream_.async_write_some(buffers, std::move(handler));
    }

    void shutdown(DoneHandler handler) override {
        // Everything completes on the caller's own executor (its strand), so
        // that nothing here runs beside the caller's other work.
        auto ex = asio::get_associated_executor(handler, stream_.get_executor());
        if constexpr (is_ssl_stream<Stream>::value) {
            // Send close_notify; the peer's answer is waited for only briefly.
            // The limit's handler may already be queued when the shutdown
            // completes, and the stream may be gone by the time it runs: it
            // cancels only while this shutdown is still pending.
            auto pending = std::make_shared<bool>(true);
            pending_shutdown_ = pending;
            auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor());
            timer->expires_after(tls_shutdown_limit);
            timer->async_wait(asio::bind_executor(ex, [this, timer, pending](error_code ec) {
                if (!ec && *pending) {
                    cancel();
                }
            }));
            stream_.async_shutdown(asio::bind_executor(
                ex, [timer, pending, handler = std::move(handler)](error_code ec) mutable {
                    *pending = false;
                    timer->cancel();
                    std::move(handler)(ec);
                }));
        } else {
            error_code ec;
            beast::get_lowest_layer(stream_).shutdown(asio::socket_base::shutdown_send, ec);
            // Posted, and then run through the handler's own executor.
            asio::post(stream_.get_executor(), asio::append(std::move(handler), ec));
        }
    }

    void cancel() override {
        error_code ignored;
        beast::get_lowest_layer(stream_).cancel(ignored);
    }

    void close() override {
        error_code ignored;
        beast::get_lowest_layer(stream_).close(ignored);
    }

    bool is_open() override { return beast::get_lowest_layer(stream_).is_open(); }

    std::shared_ptr<void> offer_slot(std::function<void()> give_up) override {
        // A stream type whose wrapper holds a slot says so beside the type.
        if constexpr (requires { offered_slot(stream_, std::move(give_up)); }) {
            return offered_slot(stream_, std::move(give_up));
        } else {
            return nullptr;
        }
    }

    Keeping keep_as(const Credential& credential) override {
        if constexpr (requires { kept_as(stream_, credential); }) {
            return kept_as(stream_, credential);
        } else {
            return Keeping::Kept;
        }
    }

  private:
    Stream stream_;
    // Cleared when the last TLS shutdown completes or the stream goes.
    std::shared_ptr<bool> pending_shutdown_;
};

}  // namespace detail

class AnyStream {
  public:
    using executor_type = asio::any_io_executor;

    // Takes any Asio stream whose lowest layer is a socket (TCP, Unix, TLS
    // over either, or a wrapper that exposes its socket as lowest layer).
    template <class Stream>
    requires(!std::is_same_v<std::decay_t<Stream>, AnyStream>) explicit AnyStream(Stream stream)
        : impl_(std::make_unique<detail::StreamModel<Stream>>(std::move(stream))) {}

    AnyStream(AnyStream&&) noexcept = default;
    AnyStream& operator=(AnyStream&&) noexcept = default;
    ~AnyStream() = default;

    executor_type get_executor() const noexcept { return impl_->executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [impl = impl_.get()](auto handler, detail::ReadBuffers list) {
                impl->read_some(list, detail::IoHandler(std::move(handler)));
            },
            token, detail::ReadBuffers::of(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [impl = impl_.get()](auto handler, detail::WriteBuffers list) {
                impl->write_some(list, detail::IoHandler(std::move(handler)));
            },
            token, detail::WriteBuffers::of(buffers));
    }

    // Ends the sending side politely: close_notify for TLS, a FIN otherwise.
    // The stream stays open for reading until `close`.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [impl = impl_.get()](auto handler) {
                impl->shutdown(detail::DoneHandler(std::move(handler)));
            },
            token);
    }

    // Aborts the operations in progress; the stream stays open.
    void cancel() noexcept { impl_->cancel(); }
    void cancel(error_code& ec) noexcept {
        ec = {};
        impl_->cancel();
    }
    // Closes at once; operations in progress complete with an error.
    void close() noexcept { impl_->close(); }
    void close(error_code& ec) noexcept {
        ec = {};
        impl_->close();
    }
    bool is_open() const noexcept { return impl_->is_open(); }

    // While its client has yet to prove who it is, a taken stream offers
    // the connection's slot to newer connections, for when every slot is
    // held: `give_up` then runs, on any thread, and the stream is to end at
    // once. The offer stands until the returned holder is dropped; null
    // when the stream holds no slot. Call on the stream's executor.
    std::shared_ptr<void> offer_slot(std::function<void()> give_up) {
        return impl_->offer_slot(std::move(give_up));
    }

    // Its client signed in with `credential`: the connection's slot counts
    // for the credential from now on (Crowded, and nothing counted, when
    // the credential holds as many connections as one may). Call on the
    // stream's executor.
    Keeping keep_as(const Credential& credential) { return impl_->keep_as(credential); }

    // The concrete stream, when it is of type Stream (for tests and the
    // listener's own bookkeeping); null otherwise.
    template <class Stream>
    Stream* as() noexcept {
        auto* model = dynamic_cast<detail::StreamModel<Stream>*>(impl_.get());
        return model == nullptr ? nullptr : &model->stream();
    }

  private:
    std::unique_ptr<detail::StreamBase> impl_;
};

// Beast closes the lowest layer on a WebSocket timeout through this.
inline void beast_close_socket(AnyStream& stream) {
    stream.close();
}

// The WebSocket close handshake's last step on our side of the connection.
inline void teardown(beast::role_type, AnyStream& stream, error_code& ec) {
    ec = {};
    stream.close();
}

template <class Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
    stream.async_shutdown([&stream, handler = std::forward<Handler>(handler)](error_code) mutable {
        stream.close();
        std::move(handler)(error_code{});
    });
}

}  // namespace hub::http
