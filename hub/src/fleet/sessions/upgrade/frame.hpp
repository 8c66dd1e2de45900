#pragma once

// The relay session frame that the terminal and the remote-desktop routes
// share, generic over the far side (the device's shell, the gateway): the
// route handler sweeps, redeems the ticket and takes the stream; the
// session task then answers 400 to a request that is no upgrade for the
// route, opens the far side while it watches the registry's end signal and
// the client leaving, answers 503 when the far side did not open or 101
// when it did, hands the upgraded socket to the far side, and gives the
// session's one End to the records.
//
// A far side F is the settings record of its route. It provides
//   F::kPath, F::kSubprotocol                      the route and its subprotocol
//   live, pool, bus, clock                         the shared services
//   typename F::Opening                            what a successful opening hands on
//   static awaitable<expected<Opening, End>> open(shared_ptr<const F>, PendingTicket)
//   static awaitable<End> connected(shared_ptr<const F>, Opening, Handed, Unfinished&)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "fleet/events/process_log.hpp"
#include "fleet/sessions/admission.hpp"
#include "fleet/sessions/end.hpp"
#include "fleet/sessions/end/record.hpp"
#include "fleet/sessions/upgrade/client.hpp"
#include "fleet/sessions/upgrade/close.hpp"
#include "fleet/sessions/upgrade/route.hpp"
#include "http/router.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace hub::fleet::sessions::upgrade {

using end::record::Unfinished;

// The socket channel of one session: the client whose upgrade has been
// answered, and the outcome of that answer.
struct Handed {
    Client client;
    runtime::OneshotReceiver<error_code> accepted;
};

template <class F>
concept FarSide = requires(std::shared_ptr<const F> settings, live::PendingTicket ticket,
                           typename F::Opening opening, Handed handed, Unfinished& guard) {
    { F::kPath } -> std::convertible_to<std::string_view>;
    { F::kSubprotocol } -> std::convertible_to<std::string_view>;
    {
        F::open(settings, ticket)
        } -> std::same_as<asio::awaitable<std::expected<typename F::Opening, End>>>;
    {
        F::connected(settings, std::move(opening), std::move(handed), guard)
        } -> std::same_as<asio::awaitable<End>>;
};

// Waits at most `hand_over` for the answered upgrade, racing the end
// signal: the reading client, or the end (timeout; the operator's when the
// upgrade failed; the signalled one). Without a client nothing is closed
// but the connection.
asio::awaitable<std::expected<Client, End>> upgraded(Handed handed,
                                                     std::chrono::steady_clock::duration hand_over,
                                                     live::Tunnel& tunnel);

namespace detail {

inline constexpr events::process_log::Logger frame_logger{"pelko_hub::fleet::sessions::upgrade"};

// Reports whether the client of the taken stream left.
asio::awaitable<void> watch(std::shared_ptr<http::AnyStream> stream,
                            runtime::OneshotSender<bool> gone);

template <FarSide F>
using HandedOver = std::expected<std::pair<typename F::Opening, Handed>, End>;

// Opens the far side while the client waits for its answer.
template <FarSide F>
asio::awaitable<HandedOver<F>> handed_over(std::shared_ptr<const F> settings, Unfinished& guard,
                                           Upgrade upgrade) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<http::AnyStream> stream(std::move(upgrade.stream));
    const unsigned version = upgrade.head.version();
    auto watching = runtime::oneshot<bool>();
    asio::co_spawn(ex, watch(stream, std::move(watching.sender)), asio::detached);

    live::PendingTicket ticket = guard.ticket();
    auto opening = F::open(settings, std::move(ticket));
    auto signal = guard.tunnel().ended();
    auto leaving = watching.receiver.recv();
    auto raced = co_await runtime::race(std::move(opening), std::move(signal), std::move(leaving));
    bool gone = true;
    if (raced.index() == 2) {
        const auto& said = std::get<2>(raced);
        gone = !said || *said;
    } else {
        stream->cancel();
        auto rest = co_await watching.receiver.recv();
        gone = !rest || *rest;
    }
    if (gone) {
        stream->close();
        co_return std::unexpected(ended(EndReason::Operator));
    }
    if (raced.index() == 1) {
        auto refusing = refuse(stream, boost::beast::http::status::service_unavailable, version);
        co_await std::move(refusing);
        co_return std::unexpected(end_of(std::move(std::get<1>(raced))));
    }
    auto& opened = std::get<0>(raced);
    if (!opened) {
        auto refusing = refuse(stream, boost::beast::http::status::service_unavailable, version);
        co_await std::move(refusing);
        co_return std::unexpected(std::move(opened.error()));
    }
    Client client(std::move(*stream));
    std::string subprotocol(F::kSubprotocol);
    auto accepted = client.accept(ex, std::move(upgrade.head), std::move(subprotocol));
    co_return std::pair<typename F::Opening, Handed>(
        std::move(*opened), Handed{std::move(client), std::move(accepted)});
}

template <FarSide F>
asio::awaitable<End> session(std::shared_ptr<const F> settings, Unfinished& guard,
                             Upgrade upgrade) {
    if (!upgrade.stream) {
        co_return ended(EndReason::ProtocolError);
    }
    if (!upgrade.websocket) {
        std::shared_ptr<http::AnyStream> stream(std::move(upgrade.stream));
        auto refusing =
            refuse(stream, boost::beast::http::status::bad_request, upgrade.head.version());
        co_await std::move(refusing);
        co_return ended(EndReason::ProtocolError);
    }
    auto handing = handed_over<F>(settings, guard, std::move(upgrade));
    auto handed = co_await std::move(handing);
    if (!handed) {
        co_return std::move(handed.error());
    }
    auto connecting =
        F::connected(settings, std::move(handed->first), std::move(handed->second), guard);
    co_return co_await std::move(connecting);
}

}  // namespace detail

// The session task: its phases, then the End recorded once.
template <FarSide F>
asio::awaitable<void> run_session(std::shared_ptr<const F> settings, Unfinished guard,
                                  Upgrade upgrade) {
    auto running = detail::session<F>(settings, guard, std::move(upgrade));
    const End end = co_await std::move(running);
    co_await guard.finish(end);
}

// The route's GET handler: sweep (503 when it fails), redeem (403), take
// the stream and start the session task, which answers the client itself.
template <FarSide F>
asio::awaitable<http::Response> open(std::shared_ptr<const F> settings, http::Request& request) {
    const Instant now = settings->clock->now();
    auto sweeping = end::sweep(settings->pool, settings->live, now);
    auto swept = co_await std::move(sweeping);
    if (!swept) {
        detail::frame_logger.error("the tunnel could not sweep expired tickets",
                                   {{"error", display(swept.error())}});
        co_return http::empty(boost::beast::http::status::service_unavailable);
    }
    auto redeemed = admission::redeem(settings->live, request, now, F::kPath);
    if (!redeemed) {
        co_return http::empty(redeemed.error());
    }
    Upgrade upgrade = take(request, F::kSubprotocol);
    const bool taken = upgrade.stream != nullptr;
    // The session runs where the taken stream lives, which the listener may
    // have moved to a lane of its own.
    auto ex = co_await asio::this_coro::executor;
    if (taken) {
        ex = upgrade.stream->get_executor();
    }
    end::record::Records records{settings->pool, settings->bus, settings->clock};
    Unfinished guard(std::move(*redeemed), std::move(records), ex);
    auto task = run_session<F>(settings, std::move(guard), std::move(upgrade));
    runtime::spawn(ex, std::move(task));
    // Once the stream is the session's, the listener sends nothing of this.
    co_return http::empty(taken ? boost::beast::http::status::switching_protocols
                                : boost::beast::http::status::service_unavailable);
}

}  // namespace hub::fleet::sessions::upgrade
