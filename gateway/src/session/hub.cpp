// The hub connection: decoding task, queue and guarded writes.

#include "session/hub.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "guac_protocol/decoder.hpp"
#include "keep_alive.hpp"
#include "runtime/time.hpp"
#include "secret.hpp"

namespace gateway::session {

using boost::system::error_code;
using guac_protocol::Instruction;

namespace hub {

using Queue = asio::experimental::channel<void(error_code, std::optional<Instruction>)>;

struct State {
    State(tcp::socket s, asio::any_io_executor ex)
        : socket(std::move(s)), queue(ex, hub_queue_capacity) {}

    tcp::socket socket;
    Queue queue;
    asio::cancellation_signal stop;
    std::array<std::uint8_t, hub_read_bytes> buffer{};
    std::optional<std::optional<Instruction>> pending;  // taken by `wait`, not yet by `next`
    bool ended = false;
};

namespace {

asio::awaitable<void> decode(std::shared_ptr<State> state) {
    guac_protocol::Decoder decoder;
    for (;;) {
        auto [ec, n] = co_await state->socket.async_read_some(asio::buffer(state->buffer),
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) {
            break;
        }
        auto got = decoder.feed(std::span<const std::uint8_t>(state->buffer.data(), n));
        wipe(state->buffer.data(), n);
        if (!got) {
            break;
        }
        bool gone = false;
        for (auto& in : *got) {
            auto [sent] = co_await state->queue.async_send(error_code{}, std::move(in),
                                                           asio::as_tuple(asio::use_awaitable));
            if (sent) {
                gone = true;
                break;
            }
        }
        if (gone) {
            co_return;
        }
    }
    // The end of the hub side, after everything queued before it.
    co_await state->queue.async_send(error_code{}, std::nullopt,
                                     asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::pair<error_code, std::size_t>> write_some(
    tcp::socket& writer, std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await writer.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
}

}  // namespace

asio::awaitable<error_code> write_unless_stalled(tcp::socket& writer,
                                                 std::span<const std::uint8_t> bytes,
                                                 Duration limit) {
    while (!bytes.empty()) {
        auto step = co_await runtime::timeout(limit, write_some(writer, bytes));
        if (!step) {
            co_return asio::error::timed_out;
        }
        auto [ec, n] = *step;
        if (ec) {
            co_return ec;
        }
        if (n == 0) {
            co_return asio::error::broken_pipe;
        }
        bytes = bytes.subspan(n);
    }
    co_return error_code{};
}

}  // namespace hub

Hub::Hub(tcp::socket stream, Duration stall_limit) : stall_limit_(stall_limit) {
    auto ex = stream.get_executor();
    state_ = std::make_shared<hub::State>(std::move(stream), ex);
    asio::co_spawn(ex, hub::decode(state_),
                   asio::bind_cancellation_slot(state_->stop.slot(), KeepAlive(state_, ex)));
}

Hub::~Hub() {
    state_->stop.emit(asio::cancellation_type::terminal);
    error_code ignored;
    state_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    state_->socket.close(ignored);
    state_->queue.close();
}

bool Hub::ready() const {
    return state_->ended || state_->pending.has_value();
}

asio::awaitable<void> Hub::wait() {
    auto state = state_;
    if (state->ended || state->pending) {
        co_return;
    }
    auto [ec, in] = co_await state->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        if (ec == asio::error::operation_aborted ||
            ec == asio::experimental::error::channel_cancelled) {
            throw boost::system::system_error(ec);
        }
        state->pending.emplace(std::nullopt);
        co_return;
    }
    state->pending.emplace(std::move(in));
}

asio::awaitable<std::optional<Instruction>> Hub::next() {
    co_await wait();
    if (state_->ended) {
        co_return std::nullopt;
    }
    auto out = std::move(*state_->pending);
    state_->pending.reset();
    if (!out) {
        state_->ended = true;
    }
    co_return out;
}

asio::awaitable<error_code> Hub::send(const std::vector<Instruction>& instructions) {
    std::string wire;
    for (const auto& in : instructions) {
        guac_protocol::encode_into(wire, in);
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wire.data()),
                                              wire.size());
    auto ec = co_await hub::write_unless_stalled(state_->socket, bytes, stall_limit_);
    co_return ec;
}

asio::awaitable<error_code> Hub::send(Instruction instruction) {
    std::vector<Instruction> one;
    one.push_back(std::move(instruction));
    auto ec = co_await send(one);
    co_return ec;
}

asio::awaitable<error_code> Hub::send_wire(std::span<const std::uint8_t> bytes) {
    auto ec = co_await hub::write_unless_stalled(state_->socket, bytes, stall_limit_);
    co_return ec;
}

std::span<const std::uint8_t> Hub::read_buffer() const {
    return state_->buffer;
}

}  // namespace gateway::session
