/*
 * Carries a terminal session between the client and the device's SSH channel. The calls go in
 * order: first_size, start, then relay, each step returning an End when the session must stop.
 * Inside, an empty optional means carry on. The three due times and the pending answer are shared
 * state: sending to the client moves the ping time, and handing a write to the device sets the
 * pending answer that stops client reading until it arrives. Device calls run as separate
 * coroutines that report through a oneshot, so the waiting side can still watch the tunnel, the
 * device output and the clock.
 */
#include "fleet/sessions/terminal/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "fleet/sessions/end/cause.hpp"
#include "fleet/sessions/upgrade/writes.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::terminal::link {

namespace {

using Answer = std::expected<void, ssh::ChannelError>;
using Write = std::variant<std::string, control::Resize>;
using upgrade::ended;
using upgrade::Incoming;

End unreadable(const boost::system::error_code& error) {
    return ended(end::cause::reason_of(end::cause::unreadable(error)));
}

// The device's side of one write or request, on the relay's executor; the
// relay waits on its answer, never on the call itself.
asio::awaitable<void> device_write(std::shared_ptr<ssh::Channel> channel, Write what,
                                   runtime::OneshotSender<Answer> done) {
    // The variant picks the call: a string is typed bytes, otherwise it is a size change. Both
    // give the same answer type, so the relay waits on them alike.
    Answer answer;
    if (auto* bytes = std::get_if<std::string>(&what)) {
        auto writing = channel->write(std::move(*bytes));
        answer = co_await std::move(writing);
    } else {
        const auto size = std::get<control::Resize>(what);
        auto changing = channel->window_change(size.cols, size.rows);
        answer = co_await std::move(changing);
    }
    done.send(std::move(answer));
}

// The coroutine owns a share of the channel, so the request can outlive a caller that stopped
// waiting.
asio::awaitable<void> pty_request(std::shared_ptr<ssh::Channel> channel, control::Resize size,
                                  runtime::OneshotSender<Answer> done) {
    std::string term(kTerm);
    auto asking = channel->pty(std::move(term), size.cols, size.rows);
    done.send(co_await std::move(asking));
}

asio::awaitable<void> shell_request(std::shared_ptr<ssh::Channel> channel,
                                    runtime::OneshotSender<Answer> done) {
    auto asking = channel->shell();
    done.send(co_await std::move(asking));
}

}  // namespace

// The client and the tunnel are held by reference and must outlive the link.
Link::Link(upgrade::Client& client, std::shared_ptr<ssh::Channel> channel, live::Tunnel& tunnel,
           Limits limits)
    : client_(client), channel_(std::move(channel)), tunnel_(tunnel), limits_(limits) {
    const auto now = Clock::now();
    // Only a starting value: it is read only while an answer is pending, and write() sets both.
    write_due_ = now;
    ping_due_ = now + limits_.ping;
    idle_due_ = now + limits_.client_idle;
}

// Waits until the message is sent, the tunnel ends or the client takes too long. Nothing else is
// read meanwhile, so a slow client holds back the reading of device output.
asio::awaitable<std::optional<End>> Link::send(bool binary, std::string bytes) {
    upgrade::writes::Message message{binary, std::move(bytes)};
    auto sending =
        upgrade::writes::send(client_, std::move(message), limits_.client_idle, tunnel_.ended());
    auto stop = co_await std::move(sending);
    if (!stop) {
        // Every message that went out postpones the ping, so pings are sent only after a quiet
        // spell.
        ping_due_ = Clock::now() + limits_.ping;
    }
    co_return stop;
}

// Going through send() moves ping_due_ forward; without that the ping branch would be due again at
// once.
asio::awaitable<std::optional<End>> Link::ping() {
    std::string text(control::kPing);
    auto sending = send(false, std::move(text));
    co_return co_await std::move(sending);
}

asio::awaitable<std::optional<End>> Link::output(ssh::ChannelMessage message) {
    // Normal and error output reach the client as the same kind of binary message; other channel
    // messages are dropped without ending the session.
    if (message.kind != ssh::ChannelMessage::Kind::Data &&
        message.kind != ssh::ChannelMessage::Kind::ErrorData) {
        co_return std::nullopt;
    }
    // A packet is never longer; bytes held back in the SSH client while the
    // relay caught up may come as one run, sent in packet-sized parts.
    std::string_view rest(message.bytes);
    // The view points into the message, which this coroutine owns, so it stays valid across the
    // waits. A run of 70000 bytes goes out as 32768, 32768 and 4464; an empty one sends nothing.
    while (!rest.empty()) {
        std::string part(rest.substr(0, kMaxOutput));
        rest.remove_prefix(part.size());
        auto sending = send(true, std::move(part));
        if (auto stop = co_await std::move(sending)) {
            co_return stop;
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<End>> Link::from_device(std::optional<ssh::ChannelMessage> message) {
    // The channel stopped without a Close message, which counts as a gateway failure and not as
    // the device ending the session.
    if (!message) {
        co_return ended(EndReason::GatewayError);
    }
    if (message->kind == ssh::ChannelMessage::Kind::Close) {
        co_return ended(EndReason::RemoteClosed);
    }
    auto forwarding = output(std::move(*message));
    co_return co_await std::move(forwarding);
}

asio::awaitable<std::expected<control::Resize, End>> Link::first_size() {
    // Fixed once before the loop, so the pings sent while waiting do not extend it.
    const auto deadline = Clock::now() + limits_.first_size;
    for (;;) {
        auto signal = tunnel_.ended();
        auto next = client_.next();
        auto pinging = runtime::sleep_until(ping_due_);
        auto late = runtime::sleep_until(deadline);
        auto raced = co_await runtime::race(std::move(signal), std::move(next), std::move(pinging),
                                            std::move(late));
        switch (raced.index()) {
            case 0:
                co_return std::unexpected(upgrade::end_of(std::move(std::get<0>(raced))));
            case 1: {
                const Incoming& in = std::get<1>(raced);
                if (in.kind == Incoming::Kind::Ended) {
                    co_return std::unexpected(unreadable(in.error));
                }
                if (in.kind == Incoming::Kind::Text) {
                    // A refused text, even a resize that is merely out of range, falls through to
                    // the protocol error below, as a ping does.
                    const auto parsed = control::parse(in.bytes);
                    if (const auto* size = std::get_if<control::Resize>(&parsed)) {
                        co_return *size;
                    }
                }
                // Keystrokes, a ping or anything else before the size.
                co_return std::unexpected(ended(EndReason::ProtocolError));
            }
            case 2:
                if (auto stop = co_await ping()) {
                    co_return std::unexpected(std::move(*stop));
                }
                break;
            default:
                co_return std::unexpected(ended(EndReason::Timeout));
        }
    }
}

// Waits for the answer to a request while passing device output on to the client. The client is
// not read here. An empty result means the device agreed.
asio::awaitable<std::optional<End>> Link::replied(runtime::OneshotReceiver<Answer> answer,
                                                  Clock::time_point deadline) {
    for (;;) {
        auto signal = tunnel_.ended();
        auto answered = answer.recv();
        auto device = channel_->next();
        auto pinging = runtime::sleep_until(ping_due_);
        auto late = runtime::sleep_until(deadline);
        auto raced = co_await runtime::race(std::move(signal), std::move(answered),
                                            std::move(device), std::move(pinging), std::move(late));
        switch (raced.index()) {
            case 0:
                co_return upgrade::end_of(std::move(std::get<0>(raced)));
            case 1: {
                // Three failures meet here: no answer came at all, the channel was closed, or the
                // request failed otherwise. Only the closed channel counts as ended by the remote
                // side.
                const auto& got = std::get<1>(raced);
                if (got && *got) {
                    co_return std::nullopt;
                }
                if (got && got->error() == ssh::ChannelError::Closed) {
                    co_return ended(EndReason::RemoteClosed);
                }
                co_return ended(EndReason::GatewayError);
            }
            case 2: {
                auto handling = from_device(std::move(std::get<2>(raced)));
                if (auto stop = co_await std::move(handling)) {
                    co_return stop;
                }
                break;
            }
            case 3:
                if (auto stop = co_await ping()) {
                    co_return stop;
                }
                break;
            default:
                // The deadline comes from the caller, so a device that keeps sending output but
                // never answers still runs out of time.
                co_return ended(EndReason::GatewayError);
        }
    }
}

// The shell is requested only after the pseudo-terminal was granted, and each request gets its own
// full deadline.
asio::awaitable<std::optional<End>> Link::start(control::Resize size) {
    auto ex = co_await asio::this_coro::executor;
    auto pty = runtime::oneshot<Answer>();
    auto deadline = Clock::now() + limits_.device_write;
    asio::co_spawn(ex, pty_request(channel_, size, std::move(pty.sender)), asio::detached);
    auto waiting = replied(std::move(pty.receiver), deadline);
    if (auto stop = co_await std::move(waiting)) {
        co_return stop;
    }
    auto shell = runtime::oneshot<Answer>();
    deadline = Clock::now() + limits_.device_write;
    asio::co_spawn(ex, shell_request(channel_, std::move(shell.sender)), asio::detached);
    auto answering = replied(std::move(shell.receiver), deadline);
    co_return co_await std::move(answering);
}

// Must be called only when no answer is pending, as it replaces the receiver. That holds because
// on_client runs only in the branch of relay() without one. relay() must also have set the
// executor first.
void Link::write(Write what) {
    auto done = runtime::oneshot<Answer>();
    pending_.emplace(std::move(done.receiver));
    write_due_ = Clock::now() + limits_.device_write;
    asio::co_spawn(channel_executor_,
                   device_write(channel_, std::move(what), std::move(done.sender)), asio::detached);
}

std::optional<End> Link::on_client(Incoming item) {
    // Any item counts as activity, so a client that only sends pings is kept alive.
    idle_due_ = Clock::now() + limits_.client_idle;
    switch (item.kind) {
        case Incoming::Kind::Ended:
            return unreadable(item.error);
        case Incoming::Kind::Binary:
            // Starting the write sets the pending answer, so the next turn of relay() leaves
            // further input unread until the device has taken this one.
            write(std::move(item.bytes));
            return std::nullopt;
        case Incoming::Kind::Text:
            break;
    }
    const auto parsed = control::parse(item.bytes);
    if (std::holds_alternative<control::Refusal>(parsed)) {
        return ended(EndReason::ProtocolError);
    }
    if (const auto* size = std::get_if<control::Resize>(&parsed)) {
        // Every resize goes on, also one equal to the current size.
        write(*size);
    }
    return std::nullopt;
}

// The idle timer can win the race although a message is already waiting, for instance after a long
// send to the client. Such a message is handled first, and only true silence is a timeout.
std::optional<End> Link::client_idle() {
    if (auto waiting = client_.try_next()) {
        return on_client(std::move(*waiting));
    }
    return ended(EndReason::Timeout);
}

asio::awaitable<End> Link::relay() {
    channel_executor_ = co_await asio::this_coro::executor;
    // Restarted here because the client was not read while the pseudo-terminal and shell were
    // being set up.
    idle_due_ = Clock::now() + limits_.client_idle;
    for (;;) {
        std::optional<End> stop;
        auto signal = tunnel_.ended();
        auto device = channel_->next();
        auto pinging = runtime::sleep_until(ping_due_);
        // With a write in flight the race has the write deadline in place of the client and its
        // idle timer. This passes a slow device's pace on to the client and does not blame the
        // client for the wait.
        if (pending_) {
            auto done = pending_->recv();
            auto due = runtime::sleep_until(write_due_);
            auto raced =
                co_await runtime::race(std::move(signal), std::move(done), std::move(device),
                                       std::move(pinging), std::move(due));
            switch (raced.index()) {
                case 0:
                    co_return upgrade::end_of(std::move(std::get<0>(raced)));
                case 1: {
                    // Clearing this lets the next turn read the client again, with a fresh idle
                    // period because the wait did not count as silence.
                    pending_.reset();
                    idle_due_ = Clock::now() + limits_.client_idle;
                    const auto& got = std::get<1>(raced);
                    if (!got || !*got) {
                        co_return ended(EndReason::GatewayError);
                    }
                    break;
                }
                case 2: {
                    auto handling = from_device(std::move(std::get<2>(raced)));
                    stop = co_await std::move(handling);
                    break;
                }
                case 3:
                    stop = co_await ping();
                    break;
                default:
                    // The device stopped reading what the operator typed.
                    co_return ended(EndReason::GatewayError);
            }
        } else {
            auto next = client_.next();
            auto idle = runtime::sleep_until(idle_due_);
            auto raced =
                co_await runtime::race(std::move(signal), std::move(next), std::move(device),
                                       std::move(pinging), std::move(idle));
            switch (raced.index()) {
                case 0:
                    co_return upgrade::end_of(std::move(std::get<0>(raced)));
                case 1:
                    stop = on_client(std::move(std::get<1>(raced)));
                    break;
                case 2: {
                    auto handling = from_device(std::move(std::get<2>(raced)));
                    stop = co_await std::move(handling);
                    break;
                }
                case 3:
                    stop = co_await ping();
                    break;
                default:
                    stop = client_idle();
            }
        }
        // Branches that only set stop meet here; an empty one starts another turn with new waits
        // and the updated due times.
        if (stop) {
            co_return std::move(*stop);
        }
    }
}

}  // namespace hub::fleet::sessions::terminal::link
