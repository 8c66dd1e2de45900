#include "fleet/sessions/upgrade/client.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <mutex>

#include "runtime/detail/wait_list.hpp"

namespace hub::fleet::sessions::upgrade {

namespace websocket = boost::beast::websocket;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A frame header may announce more than a message may hold: the socket's
// own limit is only a guard, the message limit is the reader's, so that
// the refusal and its close code are the relay's.
constexpr std::size_t kFrameGuardBytes = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 16384;

}  // namespace

namespace detail {

struct ClientState {
    explicit ClientState(http::AnyStream stream) : ws(std::move(stream)) {}

    Ws ws;
    // The slot, the reader's end and the handle's going, under `mu`.
    std::mutex mu;
    std::optional<Incoming> slot;
    std::optional<error_code> ended;
    std::optional<std::chrono::steady_clock::time_point> control;
    bool gone = false;
    runtime::detail::WaitList takers;
    runtime::detail::WaitList room;

    // On the relay's executor only.
    std::optional<runtime::OneshotReceiver<error_code>> in_flight;
    bool reading = false;
    bool cut = false;
    // The reader's: room before each binary message.
    std::size_t front = 0;

    void close() {
        if (!cut) {
            cut = true;
            ws.next_layer().close();
        }
    }
};

}  // namespace detail

namespace {

using detail::ClientState;

// Call with the state's mutex held; `woken` completes the waiters once it
// has been let go.
Incoming take(ClientState& st, runtime::detail::Woken& woken) {
    if (st.slot) {
        Incoming out = std::move(*st.slot);
        st.slot.reset();
        st.room.wake_all(woken);
        return out;
    }
    Incoming end;
    end.error = st.ended.value_or(asio::error::eof);
    return end;
}

// One whole message, counted against the limit as it comes. A message
// longer than the first read goes on straight into its own room, made for
// the whole limit at once: a 64 KiB upload frame was read in four pieces,
// each copied over and the message's string grown twice.
asio::awaitable<Incoming> read_message(std::shared_ptr<ClientState> st) {
    Incoming item;
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        const std::size_t have = item.bytes.size();
        std::size_t n = 0;
        error_code ec;
        if (have == 0) {
            auto [first_ec, first_n] =
                co_await st->ws.async_read_some(asio::buffer(chunk), tuple_awaitable);
            ec = first_ec;
            n = first_n;
            if (!ec) {
                item.front = st->ws.got_text() ? 0 : st->front;
                item.bytes.reserve(item.front + n);
                item.bytes.assign(item.front, '\0');
                item.bytes.append(chunk.data(), n);
            }
        } else {
            // Room for the limit and one byte past it, which tells a
            // longer message; what the read leaves unused is cut off again.
            const std::size_t room = kMessageLimit + 1 - (have - item.front);
            item.bytes.resize_and_overwrite(have + room,
                                            [](char*, std::size_t size) { return size; });
            const asio::mutable_buffer into(item.bytes.data() + have, room);
            auto [more_ec, more_n] = co_await st->ws.async_read_some(into, tuple_awaitable);
            ec = more_ec;
            n = more_ec ? 0 : more_n;
            item.bytes.resize(have + n);
        }
        if (ec) {
            item.kind = Incoming::Kind::Ended;
            item.bytes.clear();
            item.front = 0;
            item.error = ec;
            co_return item;
        }
        if (item.bytes.size() - item.front > kMessageLimit) {
            item.kind = Incoming::Kind::Ended;
            item.bytes.clear();
            item.front = 0;
            item.error = websocket::error::message_too_big;
            co_return item;
        }
        if (st->ws.is_message_done()) {
            item.kind = st->ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
            co_return item;
        }
    }
}

asio::awaitable<void> read_all(std::shared_ptr<ClientState> st) {
    for (;;) {
        auto reading = read_message(st);
        Incoming item = co_await std::move(reading);
        auto free = [&] { return !st->slot.has_value() || st->gone; };
        co_await st->room.wait(st->mu, free);
        runtime::detail::Woken woken;
        std::lock_guard lock(st->mu);
        if (st->gone) {
            co_return;
        }
        const bool last = item.kind == Incoming::Kind::Ended;
        if (last) {
            st->ended = item.error;
        } else {
            st->slot = std::move(item);
        }
        st->takers.wake_all(woken);
        if (last) {
            co_return;
        }
    }
}

asio::awaitable<void> accept_one(std::shared_ptr<ClientState> st, http::RequestHead head,
                                 runtime::OneshotSender<error_code> done) {
    auto [ec] = co_await st->ws.async_accept(head, tuple_awaitable);
    done.send(ec);
}

asio::awaitable<void> write_one(std::shared_ptr<ClientState> st, bool binary, std::string bytes,
                                runtime::OneshotSender<error_code> done) {
    st->ws.binary(binary);
    auto [ec, n] = co_await st->ws.async_write(asio::buffer(bytes), tuple_awaitable);
    done.send(ec);
}

asio::awaitable<void> write_each(std::shared_ptr<ClientState> st, bool binary,
                                 std::vector<std::string> messages,
                                 runtime::OneshotSender<error_code> done) {
    st->ws.binary(binary);
    error_code failed;
    for (const std::string& bytes : messages) {
        auto [ec, n] = co_await st->ws.async_write(asio::buffer(bytes), tuple_awaitable);
        if (ec) {
            failed = ec;
            break;
        }
    }
    done.send(failed);
}

}  // namespace

Client::Client(http::AnyStream stream) : st_(std::make_shared<ClientState>(std::move(stream))) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    st_->ws.set_option(timeouts);
    st_->ws.read_message_max(kFrameGuardBytes);
    st_->ws.auto_fragment(false);
    // The callback lives in the socket, which lives in the state.
    ClientState* st = st_.get();
    st_->ws.control_callback([st](websocket::frame_type kind, boost::beast::string_view) {
        if (kind != websocket::frame_type::close) {
            std::lock_guard lock(st->mu);
            st->control = std::chrono::steady_clock::now();
        }
    });
}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        Client gone(std::move(*this));
        st_ = std::move(other.st_);
    }
    return *this;
}

Client::~Client() {
    if (!st_) {
        return;
    }
    {
        runtime::detail::Woken woken;
        std::lock_guard lock(st_->mu);
        st_->gone = true;
        st_->room.wake_all(woken);
        st_->takers.wake_all(woken);
    }
    st_->close();
}

runtime::OneshotReceiver<error_code> Client::accept(asio::any_io_executor ex,
                                                    http::RequestHead head,
                                                    std::string subprotocol) {
    st_->ws.set_option(websocket::stream_base::decorator(
        [subprotocol = std::move(subprotocol)](websocket::response_type& response) {
            response.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
        }));
    auto pair = runtime::oneshot<error_code>();
    asio::co_spawn(ex, accept_one(st_, std::move(head), std::move(pair.sender)), asio::detached);
    return std::move(pair.receiver);
}

void Client::reserve_front(std::size_t n) {
    st_->front = n;
}

void Client::start_reading(asio::any_io_executor ex) {
    if (st_->reading) {
        return;
    }
    st_->reading = true;
    asio::co_spawn(ex, read_all(st_), asio::detached);
}

asio::awaitable<Incoming> Client::next() {
    auto st = st_;
    auto ready = [&] { return st->slot.has_value() || st->ended.has_value(); };
    co_await st->takers.wait(st->mu, ready);
    runtime::detail::Woken woken;
    std::lock_guard lock(st->mu);
    co_return take(*st, woken);
}

std::optional<Incoming> Client::try_next() {
    runtime::detail::Woken woken;
    std::lock_guard lock(st_->mu);
    if (!st_->slot && !st_->ended) {
        return std::nullopt;
    }
    return take(*st_, woken);
}

std::optional<std::chrono::steady_clock::time_point> Client::last_control() const {
    std::lock_guard lock(st_->mu);
    return st_->control;
}

runtime::Readiness Client::readiness() const {
    auto* st = st_.get();
    return runtime::Readiness{&st->mu, &st->takers,
                              [st] { return st->slot.has_value() || st->ended.has_value(); }};
}

void Client::begin_write(asio::any_io_executor ex, bool binary, std::string bytes) {
    auto pair = runtime::oneshot<error_code>();
    st_->in_flight.emplace(std::move(pair.receiver));
    asio::co_spawn(ex, write_one(st_, binary, std::move(bytes), std::move(pair.sender)),
                   asio::detached);
}

void Client::begin_write(asio::any_io_executor ex, bool binary, std::vector<std::string> messages) {
    auto pair = runtime::oneshot<error_code>();
    st_->in_flight.emplace(std::move(pair.receiver));
    asio::co_spawn(ex, write_each(st_, binary, std::move(messages), std::move(pair.sender)),
                   asio::detached);
}

bool Client::writing() const {
    return st_->in_flight.has_value();
}

asio::awaitable<error_code> Client::written() {
    auto st = st_;
    if (!st->in_flight) {
        co_return error_code{};
    }
    auto got = co_await st->in_flight->recv();
    st->in_flight.reset();
    co_return got ? *got : error_code(asio::error::operation_aborted);
}

runtime::Readiness Client::written_readiness() const {
    if (!st_->in_flight) {
        return runtime::Readiness::now();
    }
    return st_->in_flight->readiness();
}

asio::awaitable<void> Client::close_frame(std::uint16_t code) {
    auto st = st_;
    auto ex = co_await asio::this_coro::executor;
    const websocket::close_reason reason(static_cast<websocket::close_code>(code));
    auto [ec] = co_await st->ws.async_close(reason, tuple_awaitable);
    (void)ec;  // the close is best effort
    // The close's last step (the teardown) may complete on the stream's own
    // executor: back to the relay's before anything else is touched.
    co_await asio::post(ex, asio::use_awaitable);
}

void Client::cut() {
    st_->close();
}

}  // namespace hub::fleet::sessions::upgrade
