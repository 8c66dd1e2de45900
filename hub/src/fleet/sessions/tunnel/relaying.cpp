/*
 * Carries a session from the upgraded WebSocket to its End. `connected` settles the cases in which
 * no relay can start, then lets one coroutine read the gateway while a Link races that reader's
 * slot against the browser, the end signal and two deadlines. The two coroutines meet in the
 * Reader, whose mutex guards the slot and the `gone` flag. Steps inside the Link give an empty
 * optional to go on and an End to stop, so the first End leaves the loop. The reader is then
 * released before both sides are closed.
 */
#include "fleet/sessions/tunnel/relaying.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "fleet/sessions/end/cause.hpp"
#include "fleet/sessions/tunnel/gateway.hpp"
#include "fleet/sessions/tunnel/relay.hpp"
#include "fleet/sessions/upgrade/writes.hpp"
#include "ids.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::tunnel::relaying {

namespace {

using guac_protocol::Instruction;
using upgrade::ended;
using upgrade::Incoming;
using CK = relay::ClientVerdict::Kind;
using GK = relay::GatewayVerdict::Kind;
using Clock = std::chrono::steady_clock;
// Failures come back as an error code in the tuple instead of an exception, so the callers below
// can map each one to an end reason.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Socket = opening::Socket;

// One read of the gateway: its bytes, or how the stream ended.
struct Chunk {
    boost::system::error_code error;
    std::string bytes;
};

// The gateway's one reader, ahead of the relay by at most one read. A
// socket read that completes while the relay's wait is given up (another
// event won) would lose its bytes; waiting on the slot loses nothing.
struct Reader {
    explicit Reader(std::shared_ptr<Socket> s) : socket(std::move(s)) {}

    std::shared_ptr<Socket> socket;
    // Guards `slot` and `gone`; both wait lists are waited on with it.
    std::mutex mu;
    // Empty means the reader may store its next chunk. A chunk with an error stays here for good,
    // see next_chunk.
    std::optional<Chunk> slot;
    bool gone = false;
    runtime::detail::WaitList takers;
    runtime::detail::WaitList room;

    // Once the relay no longer reads.
    void leave() {
        // Declared before the lock, so it is destroyed after the mutex is released; the same order
        // is kept wherever waiters are woken.
        runtime::detail::Woken woken;
        std::lock_guard lock(mu);
        gone = true;
        room.wake_all(woken);
    }
};

// Reads, waits until the slot is free, stores the chunk and wakes the relay. While the slot is
// full no further read is started, so a slow browser holds the gateway back through TCP instead of
// filling memory. The shared pointer is taken by value because this coroutine runs detached and
// may outlast the relay.
asio::awaitable<void> read_gateway(std::shared_ptr<Reader> reader) {
    std::vector<std::uint8_t> buffer(gateway::kReadBytes);
    for (;;) {
        auto [ec, n] =
            co_await reader->socket->async_read_some(asio::buffer(buffer), tuple_awaitable);
        Chunk chunk{ec, std::string(reinterpret_cast<const char*>(buffer.data()), n)};
        // A read of no bytes without an error is turned into an end of file, so the relay sees
        // RemoteClosed and this loop stops.
        if (!ec && n == 0) {
            chunk.error = asio::error::eof;
        }
        // `gone` must count as free too: once the relay has left, nobody empties the slot and the
        // wait would never finish.
        auto free = [&] { return !reader->slot.has_value() || reader->gone; };
        co_await reader->room.wait(reader->mu, free);
        runtime::detail::Woken woken;
        std::lock_guard lock(reader->mu);
        if (reader->gone) {
            co_return;
        }
        // Taken before the chunk is moved into the slot; an error or end of file is the last thing
        // stored.
        const bool last = static_cast<bool>(chunk.error);
        reader->slot = std::move(chunk);
        reader->takers.wake_all(woken);
        if (last) {
            co_return;
        }
    }
}

// The next read; cancelling the wait loses nothing.
asio::awaitable<Chunk> next_chunk(std::shared_ptr<Reader> reader) {
    auto ready = [&] { return reader->slot.has_value(); };
    co_await reader->takers.wait(reader->mu, ready);
    runtime::detail::Woken woken;
    std::lock_guard lock(reader->mu);
    // An error is copied by the move and the slot stays filled, so a later call returns the same
    // error at once instead of waiting for a reader that has already finished. After a normal
    // chunk the slot is emptied and the reader may go on.
    Chunk out = std::move(*reader->slot);
    if (!out.error) {
        reader->slot.reset();
        reader->room.wake_all(woken);
    }
    co_return out;
}

// Writes the whole text or gives the error that stopped it. The text is held by reference, so the
// caller must keep it alive until the write is over.
asio::awaitable<boost::system::error_code> write_all(Socket& socket, const std::string& text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), tuple_awaitable);
    (void)n;
    co_return ec;
}

// Sets no time limit itself; leave_gateway bounds it. The write's result is ignored and the
// writing half is shut even after a failed write.
asio::awaitable<void> farewell(Socket& gateway) {
    std::string text(kDisconnect);
    auto writing = write_all(gateway, text);
    (void)co_await std::move(writing);
    boost::system::error_code ec;
    gateway.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

// The relay loop of one session. It borrows the browser client and the tunnel, which must outlive
// it, and shares the reader. One coroutine drives it, so its own members need no lock.
class Link {
  public:
    // Takes the decoder out of `opened`, so whatever state the opening left in it carries on, and
    // leaves `opened.rest` for the caller to hand to run.
    Link(upgrade::Client& client, std::shared_ptr<Reader> reader, opening::Opened& opened,
         live::Tunnel& tunnel, Limits limits)
        : client_(client),
          reader_(std::move(reader)),
          gateway_(*reader_->socket),
          gateway_decoder_(std::move(opened.decoder)),
          relay_(opened.switches),
          tunnel_(tunnel),
          limits_(limits) {
        const auto now = Clock::now();
        keep_alive_due_ = now + limits_.keep_alive;
        idle_due_ = now + limits_.client_idle;
    }

    bool disconnect_passed() const { return disconnect_passed_; }

    // Sends the tunnel's id as an instruction with an empty opcode, then judges the instructions
    // left over from the opening, then takes turns until one gives an End. The leftovers must go
    // before the first turn, as they came ahead of anything the reader delivers.
    asio::awaitable<End> run(std::vector<Instruction> rest) {
        const std::string id = ids::print_uuid(ids::new_uuid_v7());
        auto telling = tell_client(Instruction("", {id}));
        if (auto stop = co_await std::move(telling)) {
            co_return std::move(*stop);
        }
        for (auto& in : rest) {
            auto handling = on_gateway_instruction(std::move(in));
            if (auto stop = co_await std::move(handling)) {
                co_return std::move(*stop);
            }
        }
        for (;;) {
            auto turning = next_turn();
            if (auto stop = co_await std::move(turning)) {
                co_return std::move(*stop);
            }
        }
    }

  private:
    // Waits for the first of five events and handles that one; the waits are made anew on each
    // turn with the current deadlines. The case numbers below follow the order of the arguments to
    // race, so the two must change together.
    asio::awaitable<std::optional<End>> next_turn() {
        auto signal = tunnel_.ended();
        auto browser = client_.next();
        auto reading = next_chunk(reader_);
        auto keep_alive = runtime::sleep_until(keep_alive_due_);
        auto idle = runtime::sleep_until(idle_due_);
        auto raced =
            co_await runtime::race(std::move(signal), std::move(browser), std::move(reading),
                                   std::move(keep_alive), std::move(idle));
        switch (raced.index()) {
            case 0:
                co_return upgrade::end_of(std::move(std::get<0>(raced)));
            case 1: {
                auto handling = on_client(std::move(std::get<1>(raced)));
                auto stop = co_await std::move(handling);
                // Counted from the end of the handling, so a slow gateway write is not held
                // against the browser. With the default 15 s, a message that arrives at 0 s and
                // takes 10 s to forward moves the deadline to 25 s.
                idle_due_ = Clock::now() + limits_.client_idle;
                co_return stop;
            }
            case 2: {
                auto relaying = relay_gateway(std::move(std::get<2>(raced)));
                auto stop = co_await std::move(relaying);
                // A gateway read postpones the `nop` even if the filter dropped what it held.
                keep_alive_due_ = Clock::now() + limits_.keep_alive;
                co_return stop;
            }
            case 3: {
                // Moved before sending, or the past deadline would win again on the next turn. The
                // idle deadline is left alone: a `nop` says nothing about the browser.
                keep_alive_due_ = Clock::now() + limits_.keep_alive;
                auto telling = tell_client(Instruction("nop", std::vector<std::string>{}));
                co_return co_await std::move(telling);
            }
            default: {
                auto idling = on_idle();
                co_return co_await std::move(idling);
            }
        }
    }

    // A ping or pong since the deadline was set postpones it; so does a
    // message that came at the same moment.
    asio::awaitable<std::optional<End>> on_idle() {
        // Pings and pongs do not end a turn here, so they are looked up once the deadline passes.
        // With 15 s allowed, a deadline at 15 s and a ping at 10 s give a new deadline at 25 s.
        if (const auto control = client_.last_control()) {
            const auto due = *control + limits_.client_idle;
            if (due > Clock::now()) {
                idle_due_ = due;
                co_return std::nullopt;
            }
        }
        if (auto waiting = client_.try_next()) {
            auto handling = on_client(std::move(*waiting));
            auto stop = co_await std::move(handling);
            idle_due_ = Clock::now() + limits_.client_idle;
            co_return stop;
        }
        co_return ended(EndReason::Timeout);
    }

    // Decodes one message and judges its instructions in order. The first End stops the loop and
    // drops the rest of the message, but instructions ahead of it have already been passed on.
    asio::awaitable<std::optional<End>> on_client(Incoming item) {
        switch (item.kind) {
            case Incoming::Kind::Ended:
                co_return ended(end::cause::reason_of(end::cause::unreadable(item.error)));
            case Incoming::Kind::Binary:
                co_return ended(EndReason::ProtocolError);
            case Incoming::Kind::Text:
                break;
        }
        auto decoded = client_decoder_.feed(item.bytes);
        if (!decoded) {
            co_return ended(EndReason::ProtocolError);
        }
        for (auto& in : *decoded) {
            relay::ClientVerdict verdict = relay_.on_client(std::move(in));
            switch (verdict.kind) {
                case CK::Pass: {
                    auto forwarding = forward(std::move(verdict.instruction));
                    if (auto stop = co_await std::move(forwarding)) {
                        co_return stop;
                    }
                    break;
                }
                case CK::Reply: {
                    auto telling = tell_client(std::move(verdict.instruction));
                    if (auto stop = co_await std::move(telling)) {
                        co_return stop;
                    }
                    break;
                }
                case CK::Ignore:
                    break;
                case CK::Close: {
                    auto forwarding = forward(std::move(verdict.instruction));
                    // An empty result means the gateway got the instruction, so leave_after need
                    // not send a farewell. If the write failed, its End is dropped in favour of
                    // the verdict's reason and the flag stays false.
                    if (!co_await std::move(forwarding)) {
                        disconnect_passed_ = true;
                    }
                    co_return ended(verdict.reason);
                }
                case CK::Refuse:
                    co_return ended(EndReason::ProtocolError);
            }
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<End>> relay_gateway(Chunk chunk) {
        // Tested before the general error, since an end of file is an error code too and would
        // otherwise end as GatewayError.
        if (chunk.error == asio::error::eof) {
            co_return ended(EndReason::RemoteClosed);
        }
        if (chunk.error) {
            co_return ended(EndReason::GatewayError);
        }
        auto decoded = gateway_decoder_.feed(chunk.bytes);
        if (!decoded) {
            co_return ended(EndReason::GatewayError);
        }
        for (auto& in : *decoded) {
            auto handling = on_gateway_instruction(std::move(in));
            if (auto stop = co_await std::move(handling)) {
                co_return stop;
            }
        }
        co_return std::nullopt;
    }

    // Serves both the opening's leftovers and later reads. A Reply goes back to the gateway, so it
    // takes the bounded write of forward.
    asio::awaitable<std::optional<End>> on_gateway_instruction(Instruction in) {
        relay::GatewayVerdict verdict = relay_.on_gateway(std::move(in));
        switch (verdict.kind) {
            case GK::Pass: {
                auto telling = tell_client(std::move(verdict.instruction));
                co_return co_await std::move(telling);
            }
            case GK::Ignore:
                co_return std::nullopt;
            case GK::Reply: {
                auto forwarding = forward(std::move(verdict.instruction));
                co_return co_await std::move(forwarding);
            }
            case GK::Close: {
                auto telling = tell_client(std::move(verdict.instruction));
                // A failed send decides the End here, ahead of the verdict's reason; the browser's
                // Close does the opposite.
                if (auto stop = co_await std::move(telling)) {
                    co_return stop;
                }
                co_return ended(verdict.reason);
            }
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<End>> tell_client(Instruction in) {
        auto sending = writes::send_text(client_, std::move(in), limits_.client_idle, tunnel_);
        co_return co_await std::move(sending);
    }

    // One instruction to the gateway within the send limit, racing the end
    // signal.
    asio::awaitable<std::optional<End>> forward(Instruction in) {
        // The encoded copy may hold a sign-in value just as the arguments do, so both are wiped:
        // the arguments at once, the text after the race because the write reads from it.
        std::string text = guac_protocol::encode(in);
        in.wipe_args();
        auto writing = write_all(gateway_, text);
        auto late = runtime::sleep_for(limits_.client_idle);
        auto signal = tunnel_.ended();
        auto raced = co_await runtime::race(std::move(writing), std::move(late), std::move(signal));
        credentials::secret::wipe_buffer(text);
        switch (raced.index()) {
            case 0:
                if (std::get<0>(raced)) {
                    co_return ended(EndReason::GatewayError);
                }
                co_return std::nullopt;
            // A gateway that does not take the write within the limit ends the session like a
            // failed write.
            case 1:
                co_return ended(EndReason::GatewayError);
            default:
                co_return upgrade::end_of(std::move(std::get<2>(raced)));
        }
    }

    upgrade::Client& client_;
    std::shared_ptr<Reader> reader_;
    // Refers to the socket owned by `reader_`, which must therefore be declared, and so
    // initialised, first.
    Socket& gateway_;
    guac_protocol::Decoder client_decoder_;
    guac_protocol::Decoder gateway_decoder_;
    relay::Relay relay_;
    live::Tunnel& tunnel_;
    Limits limits_;
    Clock::time_point keep_alive_due_;
    Clock::time_point idle_due_;
    bool disconnect_passed_ = false;
};

// When the browser's closing instruction already reached the gateway, the socket is closed at
// once; otherwise the gateway is first told.
asio::awaitable<void> leave_after(std::shared_ptr<Socket> gateway, bool passed) {
    if (passed) {
        boost::system::error_code ec;
        gateway->close(ec);
        co_return;
    }
    auto leaving = writes::leave_gateway(std::move(gateway));
    co_await std::move(leaving);
}

}  // namespace

namespace writes {

asio::awaitable<std::optional<End>> send_text(upgrade::Client& client, Instruction instruction,
                                              Duration limit, live::Tunnel& tunnel) {
    // The text is changed before encoding because the encoded form carries lengths, as in
    // "10.disconnect;", which a later change could make wrong.
    Instruction safe = std::move(instruction).with_bmp_text();
    upgrade::writes::Message message{false, guac_protocol::encode(safe)};
    auto sending = upgrade::writes::send(client, std::move(message), limit, tunnel.ended());
    co_return co_await std::move(sending);
}

asio::awaitable<void> leave_gateway(std::shared_ptr<Socket> gateway) {
    auto leaving = farewell(*gateway);
    auto bounded = runtime::timeout(kLeaveLimit, std::move(leaving));
    (void)co_await std::move(bounded);
    // Reached after a finished farewell and after a timeout alike. Closing also ends a read still
    // pending in read_gateway.
    boost::system::error_code ec;
    gateway->close(ec);
}

}  // namespace writes

// Waits for the browser's upgrade before looking at the opening, since a changed certificate can
// be told only over a WebSocket. That End is ServerCertificateMismatch whether or not the browser
// could be told.
asio::awaitable<End> connected(std::shared_ptr<const Route> settings, opening::Opening opening,
                               upgrade::Handed handed, live::Tunnel& tunnel) {
    auto taking = upgrade::upgraded(std::move(handed), settings->limits.hand_over, tunnel);
    auto up = co_await std::move(taking);
    if (std::holds_alternative<opening::CertificateMismatch>(opening)) {
        if (up) {
            upgrade::Client client = std::move(*up);
            auto telling = writes::send_text(client, gateway::certificate_changed(),
                                             settings->limits.client_idle, tunnel);
            (void)co_await std::move(telling);
            auto closing = upgrade::writes::close(std::move(client), std::nullopt,
                                                  EndReason::ServerCertificateMismatch);
            co_await std::move(closing);
        }
        co_return ended(EndReason::ServerCertificateMismatch);
    }
    auto& opened = std::get<opening::Opened>(opening);
    auto socket = std::make_shared<Socket>(std::move(opened.gateway));
    // The gateway is already connected, so it is left properly before the upgrade's own End is
    // returned.
    if (!up) {
        auto leaving = writes::leave_gateway(socket);
        co_await std::move(leaving);
        co_return std::move(up.error());
    }
    upgrade::Client client = std::move(*up);
    auto ex = co_await asio::this_coro::executor;
    auto reader = std::make_shared<Reader>(socket);
    asio::co_spawn(ex, read_gateway(reader), asio::detached);
    Link link(client, reader, opened, tunnel, settings->limits);
    auto running = link.run(std::move(opened.rest));
    const End end = co_await std::move(running);

    // Both halves at once, each within its own 2 s.
    reader->leave();
    auto gateway_half = runtime::spawn(ex, leave_after(socket, link.disconnect_passed()));
    // The client is moved away here, so the Link that refers to it must not run again.
    auto closing = upgrade::writes::close(std::move(client), std::nullopt, end.reason);
    co_await std::move(closing);
    (void)co_await gateway_half.join();
    co_return end;
}

}  // namespace hub::fleet::sessions::tunnel::relaying
