#pragma once

// A read from a stream socket that tells the reactor when it took all the
// socket held. Asio tries every read at once before it waits for the
// descriptor, and learns that the socket is empty only from a read of no
// bytes; so a keep-alive connection paid one read that found nothing per
// request (its answer written, the next request not sent yet). Here a read
// that the kernel says left nothing behind (see tell_what_is_left) reports
// the socket drained: the next read waits for the descriptor's next edge,
// which the kernel raises for any byte that comes after the read. The end
// of the stream read with the last bytes counts as something left: it
// raises no edge of its own afterwards, and the next read must find it at
// once. Without the kernel's word a read reports nothing, as asio's own.
// The reactor applies the report under the descriptor's own lock, as it
// does for an empty read.
//
// This is built on asio's reactor operations (1.26); another version reads
// as asio does.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/version.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#if BOOST_ASIO_VERSION == 102600 && !defined(BOOST_ASIO_HAS_IOCP) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#define PELKO_DRAINED_READ 1
#endif

namespace hub::http::detail {

namespace asio = boost::asio;

#ifdef PELKO_DRAINED_READ

template <class Handler, class IoExecutor>
class DrainedRecvOp : public asio::detail::reactor_op {
  public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(DrainedRecvOp);

    DrainedRecvOp(const boost::system::error_code& success, int socket, asio::mutable_buffer buffer,
                  Handler& handler, const IoExecutor& io_ex)
        : reactor_op(success, &DrainedRecvOp::do_perform, &DrainedRecvOp::do_complete),
          socket_(socket),
          buffer_(buffer),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    static status do_perform(reactor_op* base) {
        auto* o = static_cast<DrainedRecvOp*>(base);
        iovec part{o->buffer_.data(), o->buffer_.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        ssize_t n = 0;
        do {
            n = ::recvmsg(o->socket_, &message, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return not_done;
        }
        if (n < 0) {
            o->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
            o->bytes_transferred_ = 0;
            return done;
        }
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        if (n == 0) {
            o->ec_ = asio::error::eof;
            return done;
        }
        o->ec_ = {};
#ifdef TCP_CM_INQ
        // What the socket still holds, by the kernel's count: more than
        // nothing also when the end of the stream came and is unread yet.
        for (auto* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ &&
                c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int left = 0;
                std::memcpy(&left, CMSG_DATA(c), sizeof left);
                return left == 0 ? done_and_exhausted : done;
            }
        }
#endif
        return done;
    }

    static void do_complete(void* owner, asio::detail::operation* base,
                            const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<DrainedRecvOp*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler leaves the operation's memory before the upcall: it may
        // own that memory.
        asio::detail::binder2<Handler, boost::system::error_code, std::size_t> handler(
            o->handler_, o->ec_, o->bytes_transferred_);
        p.h = std::addressof(handler.handler_);
        p.reset();
        if (owner) {
            asio::detail::fenced_block b(asio::detail::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

  private:
    int socket_;
    asio::mutable_buffer buffer_;
    Handler handler_;
    asio::detail::handler_work<Handler, IoExecutor> work_;
};

// The socket's implementation and its service's start of an operation, which
// asio keeps to themselves.
template <class Protocol, class Executor>
struct SocketInside : asio::basic_stream_socket<Protocol, Executor> {
    static auto& impl(asio::basic_stream_socket<Protocol, Executor>& s) {
        return s.*(&SocketInside::impl_);
    }
};

template <class Protocol>
struct ServiceInside : asio::detail::reactive_socket_service<Protocol> {
    static void start(asio::detail::reactive_socket_service_base& service,
                      asio::detail::reactive_socket_service_base::base_implementation_type& impl,
                      asio::detail::reactor_op* op, bool is_continuation) {
        (service.*(&ServiceInside::start_op))(impl, asio::detail::reactor::read_op, op,
                                              is_continuation, true, false);
    }
};

#endif

// Has the kernel say, with each read of the TCP socket, how much it still
// holds: what lets async_read_drained spare the read that finds nothing.
// Once per socket, before its first read; a socket it fails on is read as
// asio reads it.
template <class Protocol, class Executor>
void tell_what_is_left(asio::basic_stream_socket<Protocol, Executor>& socket) {
#if defined(PELKO_DRAINED_READ) && defined(TCP_INQ)
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
#else
    (void)socket;
#endif
}

// Reads some bytes into `buffer` (one buffer, never empty), as
// `socket.async_read_some` does. A read that may be cancelled through a
// slot of its handler is asio's own.
template <class Protocol, class Executor, class Token>
auto async_read_drained(asio::basic_stream_socket<Protocol, Executor>& socket,
                        asio::mutable_buffer buffer, Token&& token) {
#ifdef PELKO_DRAINED_READ
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [&socket, buffer](auto handler) {
            if (asio::get_associated_cancellation_slot(handler).is_connected()) {
                socket.async_read_some(buffer, std::move(handler));
                return;
            }
            using Handler = std::decay_t<decltype(handler)>;
            using Op = DrainedRecvOp<Handler, Executor>;
            auto& impl = SocketInside<Protocol, Executor>::impl(socket);
            auto& state = impl.get_implementation();
            const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
            typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
            p.p = new (p.v) Op(boost::system::error_code(), state.socket_, buffer, handler,
                               impl.get_executor());
            ServiceInside<Protocol>::start(impl.get_service(), state, p.p, is_continuation);
            p.v = p.p = nullptr;
        },
        token);
#else
    return socket.async_read_some(buffer, std::forward<Token>(token));
#endif
}

}  // namespace hub::http::detail
