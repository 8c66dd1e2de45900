#pragma once

// Running the entrance: the accept loops of the TCP listener and the link
// socket, one task per connection bounded by the slot pools and time limits,
// the request gate's verdict on each client, TLS, HTTP/1.1, and the bounded
// drain at stop.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fleet/access/listen/lanes.hpp"
#include "fleet/access/listen/link.hpp"
#include "fleet/access/listen/log.hpp"
#include "fleet/access/listen/slots.hpp"
#include "fleet/access/listen/tls.hpp"
#include "http/connection.hpp"
#include "runtime/watch.hpp"

namespace hub::fleet::access::listen {

// The request gate's side of a connection, as the accept loop sees it.
struct Gate {
    enum class Verdict { Permitted, Refused, Failed };
    struct Judgement {
        Verdict verdict = Verdict::Permitted;
        // Runs after the refused stream was closed (the refusal record, the
        // failure report); may be empty.
        std::function<asio::awaitable<void>()> after;
    };
    // The verdict on a connection's client address; empty permits every one.
    std::function<asio::awaitable<Judgement>(const asio::ip::address&)> connection;
    // Records a link stream that named no device; may be empty.
    std::function<asio::awaitable<void>()> unnamed;
    // Answers the requests of a TCP connection past its address's limit
    // (a few at a time, see over_limit_answers); null closes such a
    // connection unanswered.
    std::shared_ptr<const http::Respond> over_limit;
    // The same for a TCP connection that finds every slot of the hub held
    // by connections that may keep theirs; null closes it unanswered.
    std::shared_ptr<const http::Respond> hub_full;
};

namespace serve {

// A failed accept that is not about one connection pauses the loop this long.
inline constexpr std::chrono::seconds accept_pause{1};
// A newcomer that finds as many connections that gave way still open as
// the table has slots waits at most this long for one of them to close,
// the accept loop with it, looking again this often (see accept_tcp).
inline constexpr std::chrono::milliseconds closing_wait{50};
inline constexpr std::chrono::milliseconds closing_poll{1};
// How long stop waits for open requests before dropping them.
inline constexpr std::chrono::seconds drain_limit{10};
// Connections past a limit (their address's or the hub's) that get the
// gate's answer at once, in all and per address; past these they are closed.
inline constexpr std::size_t over_limit_answers = 64;
inline constexpr std::size_t over_limit_answers_per_client = 4;

// Connections fill a lane before the next is given one (see lanes::fill).
inline constexpr std::size_t lane_fill = lanes::fill;

// How long a TLS handshake may stand still before a newcomer of its
// address past the address's bound, whose whole ClientHello came, takes
// its place: without its own whole ClientHello since it began, or without
// its end since that came. A person's client sends its hello with its
// connection and ends the handshake a round trip later; a crowd that
// stalls at an address a person shares (behind one NAT, in one /64, the
// operator's own) then holds none of the places they need. Also how long a
// newcomer past the bound waits for the rest of its own hello.
inline constexpr std::chrono::milliseconds handshake_stall{250};
// How long a handshake whose whole ClientHello came stands still, beyond
// four of its connection's round trips (as the kernel measured them),
// before it counts as stalled, at most handshake_stall: a person's client
// answers the hub's reply within a round trip, and a crowd that sends
// whole hellos and nothing after holds its address's places for no longer
// than this.
inline constexpr std::chrono::milliseconds hello_unanswered{40};

// A connection whose whole ClientHello came and that finds its address's
// handshakes all in progress waits for one of them to end or stall, within
// its handshake's time, rather than being closed: the operator's own
// sockets and page loads share their address, and so may a crowd. Told
// only while someone waits, so a handshake's end costs nothing otherwise.
// Those waiting take their address's places in the order their hellos
// came: a crowd that stalls with whole hellos at the operator's address,
// and comes back at once each time one of its handshakes gives way, is
// served before them only as far as it came before them, never again and
// again; and since such a handshake gives way within hello_unanswered, a
// person's newcomer waits a few of those at most.
struct HandshakeTurns {
    std::atomic<std::size_t> waiting{0};
    runtime::WatchSender<std::uint64_t> ended{0};

    void one_ended() {
        if (waiting.load() > 0) {
            ended.send_if_modified([](std::uint64_t& n) {
                ++n;
                return true;
            });
        }
    }

    // A place among its address's waiting (the address as the pools count
    // it).
    std::uint64_t queue(const asio::ip::address& counted) {
        std::lock_guard lock(mu);
        queued.emplace(counted, ++tickets);
        return tickets;
    }
    // Whether no one queued before `ticket` (0: not queued) at the address.
    bool first(const asio::ip::address& counted, std::uint64_t ticket) const {
        std::lock_guard lock(mu);
        const auto it = queued.lower_bound({counted, 0});
        return it == queued.end() || it->first != counted || it->second == ticket;
    }
    // Leaves the order, and tells the next.
    void leave(const asio::ip::address& counted, std::uint64_t ticket) {
        {
            std::lock_guard lock(mu);
            queued.erase({counted, ticket});
        }
        one_ended();
    }

  private:
    mutable std::mutex mu;
    std::uint64_t tickets = 0;
    std::set<std::pair<asio::ip::address, std::uint64_t>> queued;
};

using LanePlace = lanes::Place;
using Placement = lanes::Placement;

struct Serving {
    std::shared_ptr<tls::ServerSettings> tls;  // null: plain HTTP
    Gate gate;
    std::shared_ptr<const http::Respond> router;
    std::shared_ptr<slots::Slots> tcp_pool;
    std::shared_ptr<slots::Slots> link_pool;
    std::shared_ptr<slots::Slots> handshake_pool;
    std::shared_ptr<HandshakeTurns> handshake_turns = std::make_shared<HandshakeTurns>();
    std::shared_ptr<slots::Slots> over_limit_pool;
    std::shared_ptr<http::Connections> connections;  // the stop flag and the live set
    ServingLimits limits;
    LogSink log;
    // The single-threaded executors connections are placed on, with what
    // each holds; a connection then needs no strand. Null: every
    // connection gets a strand of the listener's executor.
    std::shared_ptr<lanes::Board> lanes;

    static std::shared_ptr<Serving> make(http::Respond router, Gate gate,
                                         std::shared_ptr<tls::ServerSettings> tls,
                                         ServingLimits limits, LogSink log = {},
                                         std::vector<asio::any_io_executor> lanes = {});

    // Where the next connection runs, held for as long as the place lives
    // (the connection's stream holds it, also once a route took it over).
    // Called by the accept loops' strand only.
    Placement place(const asio::any_io_executor& listener);
};

// The peer's canonical address equals the stream's own local address.
bool from_here(const asio::ip::tcp::socket& stream, const asio::ip::address& peer);

// What the loop accepts from.
struct Ways {
    std::shared_ptr<asio::ip::tcp::acceptor> tcp;
    std::shared_ptr<link::LinkSocket> link;  // may be null
};

// Serves until `stop` completes, then closes the listeners, asks every
// connection to finish, waits at most `drain` and drops the rest.
asio::awaitable<void> run(std::shared_ptr<Serving> serving, Ways ways,
                          std::function<asio::awaitable<void>()> stop,
                          std::chrono::steady_clock::duration drain);

}  // namespace serve
}  // namespace hub::fleet::access::listen
