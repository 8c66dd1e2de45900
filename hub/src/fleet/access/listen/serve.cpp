#include "fleet/access/listen/serve.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fleet/access/listen/bind.hpp"
#include "fleet/access/listen/error.hpp"
#include "fleet/access/listen/timed.hpp"
#include "http/connection_impl.hpp"
#include "http/deadline.hpp"
#include "http/drained_read.hpp"
#include "http/stream.hpp"
#include "ids.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::access::listen::serve {

namespace {

using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

http::ConnectionLimits connection_limits(const ServingLimits& l) {
    return {l.header_read, l.body, l.response};
}

// Temporaries inside co_await expressions are avoided throughout: GCC 12
// may destroy them twice.

// The gate's verdict; true when the connection may go on. A refused stream
// is closed before the gate records anything.
template <class Stream>
asio::awaitable<bool> permitted(Serving& s, Stream& stream, const asio::ip::address& ip) {
    if (!s.gate.connection) {
        co_return true;
    }
    auto judgement = co_await s.gate.connection(ip);
    if (judgement.verdict == Gate::Verdict::Permitted) {
        co_return true;
    }
    boost::system::error_code ignored;
    stream.close(ignored);
    if (judgement.after) {
        co_await judgement.after();
    }
    co_return false;
}

// Whether the connection's whole ClientHello has come, unread yet: TLS
// records of the handshake holding the whole message, within what one peek
// reads. A person's client sends it with its connection; a stalled one
// never does.
bool hello_in(int fd) {
    constexpr std::size_t record_head = 5;
    constexpr std::size_t message_head = 4;
    constexpr unsigned char handshake_record = 22;
    constexpr unsigned char client_hello = 1;
    // Only what the peek gives is read: no need to clear it first.
    std::array<unsigned char, 16 * 1024 + 64> peeked;
    const auto n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) {
        return false;
    }
    const auto got = static_cast<std::size_t>(n);
    // The message's bytes, gathered from the records that carry it.
    std::size_t message = 0;
    std::size_t wanted = 0;
    std::array<unsigned char, message_head> head{};
    for (std::size_t at = 0; at + record_head <= got;) {
        if (peeked[at] != handshake_record) {
            return false;
        }
        const std::size_t length = (std::size_t{peeked[at + 3]} << 8) | peeked[at + 4];
        if (length == 0 || at + record_head + length > got) {
            return false;
        }
        for (std::size_t k = 0; k < length; ++k, ++message) {
            if (message < message_head) {
                head[message] = peeked[at + record_head + k];
            }
        }
        if (message >= message_head) {
            if (head[0] != client_hello) {
                return false;
            }
            wanted = message_head +
                     ((std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3]);
            if (message >= wanted) {
                return true;
            }
        }
        at += record_head + length;
    }
    return false;
}

// How long the connection's handshake, its whole hello in, stands still
// before it counts as stalled (see hello_unanswered).
std::chrono::milliseconds unanswered_after(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return handshake_stall;
    }
    const auto trips = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::microseconds(4 * std::uint64_t{info.tcpi_rtt}));
    return std::min<std::chrono::milliseconds>(hello_unanswered + trips, handshake_stall);
}

struct HandshakeTurn {
    slots::Slot slot;
    bool heard = false;  // its whole ClientHello came before the handshake began
};

// A handshake slot for the connection, or none (the connection is to
// close). Past its address's bound, a connection whose whole ClientHello
// came takes the place of a handshake of its address that stalled (see
// handshake_stall), or waits for one to end or stall before `until`, in
// its turn among its address's (see HandshakeTurns); one whose hello is
// still coming waits for it within that stall time, and is closed
// without it, whatever its address. When every handshake slot of the hub
// is held, only a connection of an address signed in from lately (by the
// operator's rights: the TCP pool's record) waits so, once its whole hello
// came: the operator's own sockets and page loads share their address.
asio::awaitable<std::optional<HandshakeTurn>> handshake_turn(
    std::shared_ptr<Serving> s, timed::Holding<tcp::socket>& holding, asio::ip::address ip,
    std::chrono::steady_clock::time_point until) {
    auto& socket = holding.next_layer();
    auto taken = s->handshake_pool->take(ip);
    if (taken) {
        HandshakeTurn turn{std::move(*taken), false};
        co_return std::move(turn);
    }
    const bool lately = s->tcp_pool->lately(ip);
    if (!lately && taken.error() != slots::Refusal::Address) {
        co_return std::nullopt;
    }
    const auto hello_by = std::min(until, std::chrono::steady_clock::now() + handshake_stall);
    auto turns = s->handshake_turns;
    // Counted before it looks again, so that a handshake ending between its
    // look and its wait is told to it.
    turns->waiting.fetch_add(1);
    auto ended = turns->ended.subscribe();
    const auto counted = bind::counted(ip);
    struct Leave {
        HandshakeTurns& turns;
        const asio::ip::address& counted;
        std::uint64_t ticket = 0;
        ~Leave() {
            if (ticket != 0) {
                turns.leave(counted, ticket);
            }
            turns.waiting.fetch_sub(1);
        }
    } leave{*turns, counted};
    bool heard = false;
    for (;;) {
        // Closed meanwhile: its TCP slot went to a newer connection.
        if (!socket.is_open()) {
            co_return std::nullopt;
        }
        heard = heard || hello_in(socket.native_handle());
        if (heard && leave.ticket == 0) {
            leave.ticket = turns->queue(counted);
            // What a person's client sends as it connects: its connection
            // no longer gives way as one that sent nothing.
            holding.heard();
        }
        const bool its_turn = turns->first(counted, leave.ticket);
        std::optional<slots::Refusal> refused;
        if (its_turn) {
            taken = heard ? s->handshake_pool->take_from_stalled(ip) : s->handshake_pool->take(ip);
            if (taken) {
                HandshakeTurn turn{std::move(*taken), heard};
                co_return std::move(turn);
            }
            refused = taken.error();
        }
        const auto now = std::chrono::steady_clock::now();
        // Every slot of the hub held, rather than its address's: only the
        // whole hellos of an address signed in from lately wait.
        const bool hub_full = refused && *refused != slots::Refusal::Address;
        if (now >= until || (!heard && now >= hello_by) || (hub_full && !lately)) {
            co_return std::nullopt;
        }
        // Its hello's rest, a handshake of its address stalling, one
        // ending or leaving, whichever comes first.
        auto wake = heard ? until : hello_by;
        const auto stalls = heard && its_turn ? s->handshake_pool->stalls_at(ip) : std::nullopt;
        if (stalls) {
            wake = std::min(wake, std::max(*stalls, now));
        }
        auto late = runtime::sleep_until(wake);
        auto told = ended.changed();
        if (heard) {
            auto woke = co_await runtime::race(std::move(told), std::move(late));
            if (woke.index() == 0 && !std::get<0>(woke)) {
                co_return std::nullopt;  // the listener is going
            }
            continue;
        }
        auto more = socket.async_wait(tcp::socket::wait_read, tuple_awaitable);
        auto woke = co_await runtime::race(std::move(told), std::move(more), std::move(late));
        if (woke.index() == 0 && !std::get<0>(woke)) {
            co_return std::nullopt;  // the listener is going
        }
    }
}

// `holding` holds the connection's slot, offered since the accept.
asio::awaitable<void> connection(std::shared_ptr<Serving> s, timed::Holding<tcp::socket> holding,
                                 asio::ip::address ip,
                                 std::shared_ptr<const http::Respond> router) {
    if (!from_here(holding.next_layer(), ip) && !co_await permitted(*s, holding.next_layer(), ip)) {
        co_return;
    }
    const http::Peer peer{ip, false, s->tls != nullptr};
    const auto limits = connection_limits(s->limits);
    if (!s->tls) {
        co_await http::detail::serve<timed::Holding<tcp::socket>>(std::move(holding), peer, router,
                                                                  limits, s->connections);
        co_return;
    }
    // The handshake ends within its time of the connection's start, a wait
    // for its turn included.
    const auto handshake_until = std::chrono::steady_clock::now() + s->limits.handshake;
    auto handshaking = co_await handshake_turn(s, holding, ip, handshake_until);
    if (!handshaking) {
        co_return;
    }
    // Declared first, so that it tells those waiting once the slot has gone
    // on every way out.
    struct Ended {
        HandshakeTurns& turns;
        ~Ended() { turns.one_ended(); }
    } ended{*s->handshake_turns};
    std::optional<slots::Slot> handshake_slot(std::move(handshaking->slot));
    // Every handshake is of a client not yet signed in: when all handshake
    // slots are held, or its address's have stalled, an offered one ends
    // its connection.
    const auto unanswered = unanswered_after(holding.next_layer().native_handle());
    std::optional<slots::Offer> handshake_offer(handshake_slot->offer(
        holding.closer(), handshaking->heard ? slots::Standing::Heard : slots::Standing::SignedOut,
        handshaking->heard ? unanswered : std::chrono::milliseconds{}));
    asio::ssl::stream<timed::Holding<tcp::socket>> stream(std::move(holding), s->tls->context);
    // A whole ClientHello is more than half of one: from then on, until the
    // handshake ends, both slots give way only after those of connections
    // that gave less.
    const std::function<void()> hello = [&stream, &handshake_slot, &handshake_offer, unanswered] {
        stream.next_layer().heard();
        handshake_offer = handshake_slot->offer({}, slots::Standing::Heard, unanswered);
    };
    tls::when_hello(stream.native_handle(), &hello);
    {
        const http::Deadline deadline(stream, handshake_until);
        auto [ec] =
            co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        tls::when_hello(stream.native_handle(), nullptr);
        handshake_offer.reset();
        handshake_slot.reset();
        s->handshake_turns->one_ended();
        // Waiting for the first request, it gave no more than a newcomer.
        if (ec || !timed::between_requests(stream)) {
            co_return;
        }
    }
    co_await http::detail::serve<asio::ssl::stream<timed::Holding<tcp::socket>>>(
        std::move(stream), peer, router, limits, s->connections);
}

asio::awaitable<void> link_stream(std::shared_ptr<Serving> s, link::FromLink from,
                                  LanePlace place) {
    std::optional<tcp::endpoint> device;
    {
        const http::Deadline deadline(from.stream,
                                      std::chrono::steady_clock::now() + s->limits.handshake);
        device = co_await link::named(from);
    }
    boost::system::error_code ignored;
    if (!device || !from.stream.is_open()) {
        from.stream.close(ignored);
        if (s->gate.unnamed) {
            co_await s->gate.unnamed();
        }
        co_return;
    }
    const auto ip = device->address();
    auto slot = s->link_pool->take(ip);
    if (!slot) {
        from.stream.close(ignored);
        co_return;
    }
    if (!co_await permitted(*s, from.stream, ip)) {
        co_return;
    }
    const http::Peer peer{ip, true, false, device->port()};
    timed::Holding<link::Unix::socket> holding(std::move(from.stream), s->limits.write_stall,
                                               std::move(*slot), std::move(place));
    const auto limits = connection_limits(s->limits);
    co_await http::detail::serve<timed::Holding<link::Unix::socket>>(
        std::move(holding), peer, s->router, limits, s->connections);
}

asio::awaitable<void> accept_failed(const boost::system::error_code& ec, const LogSink& log) {
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
        ec == asio::error::connection_aborted) {
        co_return;
    }
    write(log,
          LogLine{Level::Error, "accept failed", {{"fault", "accept"}, {"kind", io_kind(ec)}}});
    asio::steady_timer pause(co_await asio::this_coro::executor, accept_pause);
    co_await pause.async_wait(tuple_awaitable);
}

// A slot for a connection refused only because as many connections that
// gave way still have their sockets open as the table has slots: taken as
// soon as one of them closed, within closing_wait. Meanwhile nothing more
// is accepted, and newcomers wait in the listen backlog in the order they
// came: a crowd that comes back faster than the hub closes what gave way
// is taken only as fast as the hub closes, and a person's first sign-in,
// queued among it, is served in its turn instead of refused with it.
asio::awaitable<std::expected<slots::Slot, slots::Refusal>> once_closed(
    std::shared_ptr<Serving> s, std::shared_ptr<tcp::acceptor> acceptor, asio::ip::address ip) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + closing_wait;
    auto slot = s->tcp_pool->take(ip);
    while (!slot && slot.error() == slots::Refusal::Closing && acceptor->is_open() &&
           !s->connections->stopping() && std::chrono::steady_clock::now() < until) {
        poll.expires_after(closing_poll);
        (void)co_await poll.async_wait(tuple_awaitable);
        slot = s->tcp_pool->take(ip);
    }
    co_return slot;
}

asio::awaitable<void> accept_tcp(std::shared_ptr<Serving> s,
                                 std::shared_ptr<tcp::acceptor> acceptor) {
    const auto io = acceptor->get_executor();
    while (acceptor->is_open()) {
        auto placed = s->place(io);
        const auto strand = placed.executor;
        tcp::socket socket(strand);
        auto [ec] = co_await acceptor->async_accept(socket, tuple_awaitable);
        if (ec) {
            if (!acceptor->is_open() || s->connections->stopping()) {
                co_return;
            }
            co_await accept_failed(ec, s->log);
            continue;
        }
        boost::system::error_code pec;
        const auto remote = socket.remote_endpoint(pec);
        if (pec) {
            continue;
        }
        // A relay writes each instruction or frame as its own message, and
        // the last small one of a burst would otherwise wait for the
        // client's delayed acknowledgement of the ones before it.
        socket.set_option(tcp::no_delay(true), pec);
        // Each read of a plain connection then knows whether it left the
        // socket empty, the end of the stream counted (see drained_read).
        http::detail::tell_what_is_left(socket);
        const auto ip = bind::canonical(remote.address());
        // When every slot is held, an offered one (of a connection that is
        // not in a signed-in request) goes to this connection, and that
        // one is closed (see slots::Slots::take).
        auto slot = s->tcp_pool->take(ip);
        if (!slot && slot.error() == slots::Refusal::Closing) {
            slot = co_await once_closed(s, acceptor, ip);
        }
        std::shared_ptr<const http::Respond> router = s->router;
        if (!slot) {
            // Told why instead of hung up on, a few at a time.
            router =
                slot.error() == slots::Refusal::Address ? s->gate.over_limit : s->gate.hub_full;
            if (router) {
                slot = s->over_limit_pool->take(ip);
            }
        }
        if (!slot) {
            socket.close(pec);
            continue;
        }
        slot->shows(socket.native_handle());
        timed::Holding<tcp::socket> holding(std::move(socket), s->limits.write_stall,
                                            std::move(*slot), std::move(placed.place));
        // Through the gate, the TLS handshake, every request not known to
        // be signed in and every wait for the next request, the
        // connection's slot goes to a newer connection when every slot is
        // held: connections nobody signs in on, whatever they send, cannot
        // keep the hub's operators out.
        holding.offer_until_signed_in();
        asio::co_spawn(strand, connection(s, std::move(holding), ip, std::move(router)),
                       asio::detached);
    }
}

asio::awaitable<void> accept_link(std::shared_ptr<Serving> s,
                                  std::shared_ptr<link::LinkSocket> socket,
                                  asio::any_io_executor io) {
    for (;;) {
        auto placed = s->place(io);
        const auto strand = placed.executor;
        auto from = co_await socket->accept(strand);
        if (!from) {
            if (s->connections->stopping()) {
                co_return;
            }
            if (from.error() == asio::error::operation_aborted ||
                from.error() == asio::error::bad_descriptor) {
                co_return;
            }
            co_await accept_failed(from.error(), s->log);
            continue;
        }
        asio::co_spawn(strand, link_stream(s, std::move(*from), std::move(placed.place)),
                       asio::detached);
    }
}

// The line, once per credential, when one holds as many connections as one
// may: named by its key's name, else by its id, never by its secret.
std::function<void(const http::Credential&)> crowded_credential(LogSink log) {
    return [log = std::move(log)](const http::Credential& credential) {
        std::string name =
            credential.name.empty() ? ids::print_uuid(credential.id) : std::string(credential.name);
        write(log, LogLine{Level::Warning,
                           "a credential holds as many connections as one may",
                           {{"credential", std::move(name)}}});
    };
}

// The line when credentials of one kind with fewer rights than the
// operator's hold as many connections as their kind may, naming the kind
// and the one refused: once, and again once the kind's share was freed.
std::function<void(const http::Credential&)> reserved_for_operator(LogSink log) {
    return [log = std::move(log)](const http::Credential& credential) {
        std::string name =
            credential.name.empty() ? ids::print_uuid(credential.id) : std::string(credential.name);
        const char* kind = credential.share == http::Share::Agent     ? "agent keys"
                           : credential.share == http::Share::Builder ? "build computer tokens"
                                                                      : "read-only keys";
        write(log, LogLine{Level::Warning,
                           "credentials of one kind with fewer rights than the operator's hold "
                           "as many connections as their kind may",
                           {{"kind", kind}, {"credential", std::move(name)}}});
    };
}

}  // namespace

Placement Serving::place(const asio::any_io_executor& listener) {
    if (!lanes) {
        return {asio::make_strand(listener), LanePlace()};
    }
    return lanes::place(lanes);
}

std::shared_ptr<Serving> Serving::make(http::Respond router, Gate gate,
                                       std::shared_ptr<tls::ServerSettings> tls,
                                       ServingLimits limits, LogSink log,
                                       std::vector<asio::any_io_executor> lanes) {
    auto s = std::make_shared<Serving>();
    s->tls = std::move(tls);
    s->gate = std::move(gate);
    s->router = std::make_shared<const http::Respond>(std::move(router));
    // A client on the network counts by its address, or its IPv6 /64; a
    // device behind the link socket by its own mesh address.
    constexpr auto network = slots::Counting::Network;
    s->tcp_pool = slots::Slots::make(limits.connections, limits.per_client,
                                     {.counting = network,
                                      .displaces = true,
                                      .crowded = crowded_credential(log),
                                      .reserved = reserved_for_operator(log)});
    s->link_pool = slots::Slots::make(
        limits.connections, limits.per_client,
        {.crowded = crowded_credential(log), .reserved = reserved_for_operator(log)});
    // A handshake of an address signed in from lately gives way after the
    // strangers' too; one that stalled, to a newcomer of its address that
    // did not.
    s->handshake_pool = slots::Slots::make(
        limits.connections, limits.handshakes_per_client,
        {.counting = network, .signers = s->tcp_pool, .stalled = handshake_stall});
    s->over_limit_pool =
        slots::Slots::make(over_limit_answers, over_limit_answers_per_client, network);
    s->connections = http::Connections::make();
    s->limits = limits;
    s->log = log;
    if (!lanes.empty()) {
        s->lanes = std::make_shared<lanes::Board>(std::move(lanes));
    }
    return s;
}

bool from_here(const asio::ip::tcp::socket& stream, const asio::ip::address& peer) {
    boost::system::error_code ec;
    const auto local = stream.local_endpoint(ec);
    if (ec) {
        return false;
    }
    return bind::canonical(local.address()) == bind::canonical(peer);
}

asio::awaitable<void> run(std::shared_ptr<Serving> serving, Ways ways,
                          std::function<asio::awaitable<void>()> stop,
                          std::chrono::steady_clock::duration drain) {
    const auto io = co_await asio::this_coro::executor;
    // The listeners are touched only on this strand: accepts and the close.
    const auto loop = asio::make_strand(io);
    if (ways.tcp) {
        asio::co_spawn(loop, accept_tcp(serving, ways.tcp), asio::detached);
    }
    if (ways.link) {
        asio::co_spawn(loop, accept_link(serving, ways.link, io), asio::detached);
    }
    co_await stop();
    const auto close = [&ways]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        if (ways.tcp) {
            ways.tcp->close(ignored);
        }
        if (ways.link) {
            ways.link->close();
        }
        co_return;
    };
    co_await asio::co_spawn(loop, close, asio::use_awaitable);
    serving->connections->stop();
    if (!co_await serving->connections->drained(drain)) {
        write(serving->log,
              LogLine{Level::Warning, "drain limit reached; open requests are dropped", {}});
        serving->connections->abort();
    }
}

}  // namespace hub::fleet::access::listen::serve
