// The mesh node: peers, their carriers (direct TCP and relayed), streams
// with their windows, the relay connection, and the hand-over between
// carriers. Everything here runs on the node's thread, but for the sealing
// and opening of long records: the direct carriers', and the relay
// connection's with the relayed carriers' records inside.

#include "mesh/node.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "mesh/intake.hpp"
#include "mesh/noise.hpp"
#include "mesh/relay_wire.hpp"
#include "mesh/secure_socket.hpp"
#include "mesh/session_wire.hpp"
#include "runtime/time.hpp"

namespace pelko::link::mesh {

namespace detail {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using CarriedSocket = asio::generic::stream_protocol::socket;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A lost relay connection is tried again after this.
constexpr auto relay_retry = std::chrono::seconds(1);
// Direct endpoints that all failed are tried again after this.
constexpr auto direct_retry = std::chrono::seconds(5);
constexpr std::size_t streams_per_peer = 1024;
// A device whose hub is not on the relay asks again after this.
constexpr auto hub_absent_retry = std::chrono::milliseconds(250);
// Relayed handshakes a hub keeps open at once.
constexpr std::size_t open_handshakes = 4096;
// Records held back on a carrier until its peer's hand-over; more means a
// peer that does not keep to the protocol.
constexpr std::size_t held_records = 8192;
constexpr std::size_t write_batch = 256 * 1024;
// From this many bytes a direct carrier's records are sealed or opened on the
// sealing thread: below it, the hand-over between threads costs more than
// the work it moves.
constexpr std::size_t hand_over_from = 16 * 1024;
// From this many bytes a carried socket's read goes out in the room it was
// read into; a shorter one is copied into a frame of its own size.
constexpr std::size_t whole_read = 16 * 1024;
// Records a direct carrier's reader has away on the sealing thread at most.
constexpr std::size_t records_opening = 8;
// Data frames' texts a node keeps for reuse (a write batch's worth).
constexpr std::size_t spare_text_count = 8;
// The direct port holds at most a quarter of the process's descriptors (and
// no fewer than this): the rest are the streams' sockets, the relay
// connection and the agent's own files.
constexpr std::size_t direct_share = 4;
constexpr std::size_t direct_least = 8;

// The kinds of relayed messages between two nodes.
enum Relayed : std::uint8_t {
    first_message = 1,
    second_message = 2,
    third_message = 3,
    record = 4
};

Bytes mesh_prologue() {
    const std::string_view p = "pelko-mesh 1";
    return Bytes(p.begin(), p.end());
}

std::string endpoint_text(const tcp::endpoint& e) {
    if (e.address().is_v6()) {
        return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    }
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
        return std::nullopt;
    }
    unsigned port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) {
            return std::nullopt;
        }
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) {
        return std::nullopt;
    }
    return tcp::endpoint(a, static_cast<std::uint16_t>(port));
}

// Wakes every task waiting on it; the timer never expires by itself. A
// notice with no one waiting costs nothing, as most notices of a busy
// stream or carrier find its task at work.
struct Notifier {
    explicit Notifier(const asio::any_io_executor& ex) : timer(ex) {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    void notify() {
        if (waiting > 0) {
            timer.cancel();
        }
    }
    asio::awaitable<void> wait() {
        ++waiting;
        co_await timer.async_wait(as_result);
        --waiting;
    }
    asio::steady_timer timer;
    std::size_t waiting = 0;
};

// Waits for a notice until the deadline; false when it passed.
asio::awaitable<bool> wait_until(Notifier* n, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) {
        co_return false;
    }
    auto waiting = n->wait();
    auto r = co_await runtime::timeout(deadline - now, std::move(waiting));
    co_return r.has_value();
}

std::vector<std::string> interface_endpoints(const tcp::endpoint& listening) {
    std::vector<std::string> outer, loopback;
    const bool any = listening.address().is_unspecified();
    if (!any) {
        return {endpoint_text(listening)};
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        const tcp::endpoint e(asio::ip::address_v4(b), listening.port());
        ((i->ifa_flags & IFF_LOOPBACK) ? loopback : outer).push_back(endpoint_text(e));
    }
    ::freeifaddrs(list);
    outer.insert(outer.end(), loopback.begin(), loopback.end());
    if (outer.size() > max_endpoints) {
        outer.resize(max_endpoints);
    }
    return outer;
}

}  // namespace

class Core;
struct Peer;

struct StreamState {
    StreamState(std::shared_ptr<Core> c, const asio::any_io_executor& ex)
        : core(std::move(c)), readable(ex), writable(ex) {}

    std::shared_ptr<Core> core;
    std::weak_ptr<Peer> peer;
    PublicKey peer_key;
    std::uint32_t id = 0;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    // What the peer sent and nobody has read yet: each piece's bytes from
    // its offset on (a record's whole text where it held one data frame).
    struct Piece {
        Bytes bytes;
        std::size_t at = 0;
    };
    std::deque<Piece> in;
    bool in_end = false;
    bool out_end = false;
    bool reset = false;
    bool accepted = false;
    std::int64_t recv_allowed = stream_window;
    std::uint32_t consumed = 0;
    std::int64_t send_credit = stream_window;
    Notifier readable;
    Notifier writable;
    // The local socket the stream is copied to and from, while it is.
    CarriedSocket* carried = nullptr;
};

struct ListenerState {
    ListenerState(std::shared_ptr<Core> c, const asio::any_io_executor& ex, std::uint16_t p)
        : core(std::move(c)), port(p), ready(ex) {}
    std::shared_ptr<Core> core;
    std::uint16_t port;
    std::deque<std::shared_ptr<StreamState>> waiting;
    bool closed = false;
    Notifier ready;
};

struct Carrier : std::enable_shared_from_this<Carrier> {
    virtual ~Carrier() = default;
    virtual void send(Bytes text) = 0;
    virtual void shut() = 0;

    std::weak_ptr<Peer> peer;
    bool direct = false;
    std::string endpoint;
    bool closed = false;
    bool draining = false;  // closed, but what was sent still goes out
    std::uint64_t order = 0;
    Clock::time_point heard = Clock::now();
    std::deque<Bytes> held;
};

struct Peer {
    PublicKey key;
    std::vector<std::shared_ptr<Carrier>> carriers;
    Carrier* send = nullptr;
    Carrier* recv = nullptr;
    std::map<std::uint32_t, std::shared_ptr<StreamState>> streams;
    std::uint32_t next_id = 1;
    std::uint16_t next_port = 0;
    std::int64_t send_credit = peer_window;
    std::int64_t recv_allowed = peer_window;
    std::uint32_t consumed = 0;
    std::map<std::uint64_t, std::optional<Clock::time_point>> pings;
    std::vector<std::string> endpoints;
    bool trying_direct = false;
    // A direct handshake runs: the other attempts wait for its end.
    bool handshaking = false;
    // A hand-over read before the carrier it leads to was up.
    Carrier* handover_from = nullptr;
    // Counts the sessions with this peer (a first carrier begins one), so
    // that a direct handshake begun in an earlier session is known.
    std::uint64_t session = 0;

    void out(Bytes text) {
        if (send) {
            send->send(std::move(text));
        }
    }
    Carrier* direct_carrier() const {
        for (const auto& c : carriers) {
            if (c->direct) {
                return c.get();
            }
        }
        return nullptr;
    }
    Carrier* relayed_carrier() const {
        for (const auto& c : carriers) {
            if (!c->direct) {
                return c.get();
            }
        }
        return nullptr;
    }
};

// What goes to the relay: a frame's whole text, or the text of a record
// for a relayed carrier, which the writer seals into a frame of its own.
struct RelayOut {
    Bytes bytes;
    std::shared_ptr<Carrier> carrier;
};

// One connection to the relay, while it lasts.
struct RelaySession {
    RelaySession(SecureSocket s, const asio::any_io_executor& ex)
        : socket(std::move(s)), wake(ex), opened(ex) {}
    SecureSocket socket;
    std::deque<RelayOut> out;
    Notifier wake;
    // Records away on the sealing thread, and the notice of each back.
    std::size_t opening = 0;
    Notifier opened;
    // Relayed carriers up since records were last away: the sealing thread
    // opens their records once none of the session's is away, so that it
    // takes up each carrier's keys where this thread left them.
    std::vector<std::shared_ptr<Carrier>> unannounced;
    bool dead = false;
    Clock::time_point heard = Clock::now();

    void end() {
        if (!dead) {
            dead = true;
            socket.close();
            wake.notify();
        }
    }
};

struct Handshaking {
    Handshake hs;
    Clock::time_point since;
};

class Core {
  public:
    Core(bool hub, KeyPair key, SecretKey psk, Log log)
        : hub_(hub),
          key_(std::move(key)),
          psk_(std::move(psk)),
          log_(std::move(log)),
          changed_(io_.get_executor()),
          acceptor_(io_) {}

    ~Core() { stop_and_join(); }

    asio::any_io_executor executor() { return io_.get_executor(); }
    bool on_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

    void start_thread() {
        work_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
        sealer_work_.emplace(sealer_.get_executor());
        sealer_thread_ = std::thread([this] { sealer_.run(); });
    }

    // Runs `f` on the sealing thread and resumes on the node's with what it
    // gave. `f` may touch only what nothing on the node's thread touches
    // until then (a carrier's keys and buffers while its reader or writer
    // waits here).
    template <class R, class F>
    asio::awaitable<R> on_sealer(F f) {
        auto handing = asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
            [this](auto handler, F f) {
                auto back = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                asio::post(sealer_, [f = std::move(f), handler = std::move(handler),
                                     back = std::move(back)]() mutable {
                    R r = f();
                    asio::post(back, [handler = std::move(handler), r = std::move(r)]() mutable {
                        std::move(handler)(std::move(r));
                    });
                });
            },
            asio::use_awaitable, std::move(f));
        auto r = co_await std::move(handing);
        co_return r;
    }

    // Seals a write of `size` bytes with `seal`: on the sealing thread while
    // this one reads on when it is long, here when the hand-over would cost
    // more than the work.
    template <class F>
    asio::awaitable<std::expected<void, LinkError>> seal_write(std::size_t size, F seal) {
        if (size < hand_over_from) {
            co_return seal();
        }
        auto sealing = on_sealer<std::expected<void, LinkError>>(std::move(seal));
        auto r = co_await std::move(sealing);
        co_return r;
    }

    // Runs `f` on the node's thread and gives its result.
    template <class F>
    auto call(F f) -> decltype(f()) {
        using R = decltype(f());
        if (on_thread() || !thread_.joinable()) {
            return f();
        }
        std::packaged_task<R()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

    // Counts a public operation in; none starts once the node closes.
    bool enter() {
        std::lock_guard lock(ops_mu_);
        if (closing_) {
            return false;
        }
        ++ops_;
        return true;
    }
    void leave() {
        std::lock_guard lock(ops_mu_);
        --ops_;
        if (closing_ && ops_ == 0) {
            drained_.notify_all();
        }
    }
    bool closing() {
        std::lock_guard lock(ops_mu_);
        return closing_;
    }

    // Runs `op` on the node's thread and resumes the caller on its own
    // executor. The caller's continuation is handed to that executor before
    // the operation counts out: once close() has seen every operation out it
    // stops the node's context, and a continuation still queued there would
    // never run (the caller would wait forever, and its frame, which holds
    // the node through its handles, would never be freed).
    template <class T>
    asio::awaitable<std::expected<T, MeshError>> run(
        asio::awaitable<std::expected<T, MeshError>> op) {
        if (!enter()) {
            co_return std::unexpected(MeshError{MeshError::Kind::Closed});
        }
        auto handing = asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, std::expected<T, MeshError>)>(
            [this](auto handler, asio::awaitable<std::expected<T, MeshError>> work) {
                // The caller's context keeps work while the operation runs here.
                auto back = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                auto running =
                    hand_back<T>(this, std::move(work), std::move(back), std::move(handler));
                asio::co_spawn(io_, std::move(running), asio::detached);
            },
            asio::use_awaitable, std::move(op));
        auto r = co_await std::move(handing);
        co_return r;
    }

    void close() {
        {
            std::lock_guard lock(ops_mu_);
            if (closing_) {
                return;
            }
            closing_ = true;
        }
        call([this] {
            shutdown();
            return 0;
        });
        {
            std::unique_lock lock(ops_mu_);
            drained_.wait(lock, [this] { return ops_ == 0; });
        }
        stop_and_join();
    }

    // --- set-up

    std::expected<void, MeshError> listen_direct(const std::string& host) {
        boost::system::error_code ec;
        auto a = asio::ip::make_address(host, ec);
        if (ec) {
            return std::unexpected(MeshError{MeshError::Kind::BadOptions});
        }
        const tcp::endpoint at(a, 0);
        acceptor_.open(at.protocol(), ec);
        if (!ec) {
            acceptor_.bind(at, ec);
        }
        if (!ec) {
            acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            return std::unexpected(MeshError{MeshError::Kind::PortInUse});
        }
        intake_.emplace(
            caps_for(std::max(descriptor_limit() / direct_share, direct_least)),
            [this](std::string_view text) { warn_of(fmt::format("the direct port is {}", text)); });
        listening_ = endpoint_text(acceptor_.local_endpoint());
        endpoints_ = interface_endpoints(acceptor_.local_endpoint());
        asio::co_spawn(io_, accept_direct(this), asio::detached);
        return {};
    }

    void set_relay(RelayAddress relay) { relay_ = std::move(relay); }

    void start_relay(RelayAddress relay) {
        relay_ = std::move(relay);
        asio::co_spawn(io_, relay_loop(this), asio::detached);
    }

    // --- the hub's side

    std::function<bool(const PublicKey&)> admit;
    // Warnings for the operator; none: discarded.
    Log warn;
    PublicKey hub_key;  // a client's hub
    RelayAddress relay_address() const { return relay_; }
    std::vector<std::string> endpoints() const { return endpoints_; }
    void advertise(std::vector<std::string> e) { endpoints_ = std::move(e); }
    std::string listening() const { return listening_; }
    bool relay_up() const { return relay_session_ && !relay_session_->dead && relay_ready_; }
    bool relay_answered() const { return relay_answered_; }
    const PublicKey& key() const { return key_.public_key; }

    std::expected<std::shared_ptr<ListenerState>, MeshError> listen(std::shared_ptr<Core> self,
                                                                    std::uint16_t port) {
        if (listeners_.contains(port)) {
            return std::unexpected(MeshError{MeshError::Kind::PortInUse});
        }
        auto l = std::make_shared<ListenerState>(std::move(self), io_.get_executor(), port);
        listeners_[port] = l;
        return l;
    }

    void close_listener(ListenerState& l) {
        if (l.closed) {
            return;
        }
        l.closed = true;
        if (auto it = listeners_.find(l.port); it != listeners_.end() && it->second.get() == &l) {
            listeners_.erase(it);
        }
        for (auto& s : l.waiting) {
            reset_stream(*s, true);
        }
        l.waiting.clear();
        l.ready.notify();
    }

    std::vector<PeerStatus> status() const {
        std::vector<PeerStatus> out;
        for (const auto& [k, p] : peers_) {
            PeerStatus s;
            s.key = k;
            if (auto* d = p->direct_carrier()) {
                s.direct = d->endpoint;
            }
            if (p->relayed_carrier()) {
                s.relay = relay_.code;
            }
            s.streams = p->streams.size();
            out.push_back(std::move(s));
        }
        return out;
    }

    bool disconnect(const PublicKey& key) {
        handshakes_.erase(key);
        auto it = peers_.find(key);
        if (it == peers_.end()) {
            return false;
        }
        auto peer = it->second;
        const bool had = !peer->carriers.empty();
        reset_all(*peer);
        auto carriers = peer->carriers;
        peer->carriers.clear();
        peer->send = peer->recv = nullptr;
        for (auto& c : carriers) {
            // The peer hears that the session ended, so that it starts anew
            // at once instead of waiting for silence.
            Bytes text;
            append_bare(text, FrameType::Close);
            c->send(std::move(text));
            c->draining = true;
            c->closed = true;
            c->shut();
        }
        peers_.erase(key);
        changed_.notify();
        return had;
    }

    // --- a client's operations

    asio::awaitable<std::expected<Peer*, MeshError>> up(Clock::time_point deadline) {
        for (;;) {
            if (closing()) {
                co_return std::unexpected(MeshError{MeshError::Kind::Closed});
            }
            auto it = peers_.find(hub_key);
            if (it != peers_.end() && it->second->send) {
                co_return it->second.get();
            }
            if (!relay_started_) {
                relay_started_ = true;
                start_relay(relay_);
            }
            if (relay_up()) {
                auto h = handshakes_.find(hub_key);
                if (h == handshakes_.end() || Clock::now() - h->second.since > handshake_deadline) {
                    begin_relayed(hub_key);
                }
            }
            if (!co_await wait_until(&changed_, deadline)) {
                co_return std::unexpected(MeshError{MeshError::Kind::TimedOut});
            }
        }
    }

    asio::awaitable<std::expected<std::pair<std::chrono::nanoseconds, std::string>, MeshError>>
    ping(Clock::time_point deadline) {
        auto peer = co_await up(deadline);
        if (!peer) {
            co_return std::unexpected(peer.error());
        }
        Peer* p = *peer;
        Carrier* c = p->send;
        const std::string direct = c->direct ? c->endpoint : std::string();
        const std::uint64_t id = next_ping_++;
        auto keep = peers_[hub_key];
        p->pings[id] = std::nullopt;
        const auto sent = Clock::now();
        Bytes text;
        append_ping(text, FrameType::Ping, id);
        c->send(std::move(text));
        for (;;) {
            auto it = p->pings.find(id);
            if (it == p->pings.end()) {
                co_return std::unexpected(MeshError{MeshError::Kind::NoPath});
            }
            if (it->second) {
                const auto took = *it->second - sent;
                p->pings.erase(it);
                co_return std::make_pair(std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                                         direct);
            }
            if (closing() || !co_await wait_until(&changed_, deadline)) {
                p->pings.erase(id);
                co_return std::unexpected(
                    MeshError{closing() ? MeshError::Kind::Closed : MeshError::Kind::TimedOut});
            }
        }
    }

    asio::awaitable<std::expected<std::shared_ptr<StreamState>, MeshError>> dial(
        std::shared_ptr<Core> self, std::uint16_t port, Clock::time_point deadline) {
        auto peer = co_await up(deadline);
        if (!peer) {
            co_return std::unexpected(peer.error());
        }
        Peer* p = *peer;
        auto keep = peers_[hub_key];
        if (p->streams.size() >= streams_per_peer) {
            co_return std::unexpected(MeshError{MeshError::Kind::NoPath});
        }
        auto s = std::make_shared<StreamState>(std::move(self), io_.get_executor());
        s->peer = keep;
        s->peer_key = p->key;
        s->id = p->next_id;
        p->next_id = p->next_id == 0x7fffffff ? 1 : p->next_id + 1;
        if (p->next_port == 0) {
            p->next_port = static_cast<std::uint16_t>(49152 + std::random_device{}() % 16384);
        }
        s->local_port = p->next_port;
        p->next_port = p->next_port == 65535 ? 49152 : p->next_port + 1;
        s->remote_port = port;
        p->streams[s->id] = s;
        Bytes text;
        append_open(text, s->id, s->local_port, port);
        grant_rest(*s, text);
        p->out(std::move(text));
        const auto until = std::min(deadline, Clock::now() + dial_deadline);
        while (!s->accepted && !s->reset) {
            if (closing() || !co_await wait_until(&s->readable, until)) {
                reset_stream(*s, true);
                co_return std::unexpected(
                    MeshError{closing() ? MeshError::Kind::Closed : MeshError::Kind::TimedOut});
            }
        }
        if (s->reset) {
            co_return std::unexpected(MeshError{MeshError::Kind::NoListener});
        }
        co_return s;
    }

    // --- streams

    asio::awaitable<std::expected<std::size_t, MeshError>> read(std::shared_ptr<StreamState> s,
                                                                asio::mutable_buffer into) {
        for (;;) {
            if (!s->in.empty()) {
                std::size_t n = 0;
                auto* dst = static_cast<std::uint8_t*>(into.data());
                while (n < into.size() && !s->in.empty()) {
                    auto& front = s->in.front();
                    const std::size_t k = std::min(into.size() - n, front.bytes.size() - front.at);
                    std::memcpy(dst + n, front.bytes.data() + front.at, k);
                    n += k;
                    front.at += k;
                    if (front.at == front.bytes.size()) {
                        s->in.pop_front();
                    }
                }
                consumed(*s, n);
                co_return n;
            }
            if (s->reset) {
                co_return std::unexpected(MeshError{MeshError::Kind::Reset});
            }
            if (s->in_end) {
                co_return std::size_t{0};
            }
            if (closing()) {
                co_return std::unexpected(MeshError{MeshError::Kind::Closed});
            }
            co_await s->readable.wait();
        }
    }

    // Moves what has come in, up to about `write_batch` bytes, into `into`,
    // as read() does without copying it; nothing at the end of the peer's
    // bytes.
    asio::awaitable<std::expected<void, MeshError>> take(std::shared_ptr<StreamState> s,
                                                         std::vector<StreamState::Piece>* into) {
        into->clear();
        for (;;) {
            if (!s->in.empty()) {
                std::size_t n = 0;
                while (n < write_batch && !s->in.empty()) {
                    n += s->in.front().bytes.size() - s->in.front().at;
                    into->push_back(std::move(s->in.front()));
                    s->in.pop_front();
                }
                consumed(*s, n);
                co_return std::expected<void, MeshError>{};
            }
            if (s->reset) {
                co_return std::unexpected(MeshError{MeshError::Kind::Reset});
            }
            if (s->in_end) {
                co_return std::expected<void, MeshError>{};
            }
            if (closing()) {
                co_return std::unexpected(MeshError{MeshError::Kind::Closed});
            }
            co_await s->readable.wait();
        }
    }

    asio::awaitable<std::expected<void, MeshError>> write(std::shared_ptr<StreamState> s,
                                                          asio::const_buffer bytes) {
        std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
        while (!data.empty()) {
            if (closing()) {
                co_return std::unexpected(MeshError{MeshError::Kind::Closed});
            }
            auto p = s->peer.lock();
            if (s->reset || s->out_end || !p || !p->send) {
                co_return std::unexpected(MeshError{MeshError::Kind::Reset});
            }
            const std::int64_t credit = std::min(s->send_credit, p->send_credit);
            if (credit <= 0) {
                co_await s->writable.wait();
                continue;
            }
            const std::size_t n =
                std::min({data.size(), static_cast<std::size_t>(credit), data_max});
            Bytes text;
            text.reserve(frame_header_size + 4 + n);
            append_data(text, s->id, data.first(n));
            s->send_credit -= static_cast<std::int64_t>(n);
            p->send_credit -= static_cast<std::int64_t>(n);
            p->out(std::move(text));
            data = data.subspan(n);
        }
        co_return std::expected<void, MeshError>{};
    }

    void finish(StreamState& s) {
        if (s.out_end || s.reset) {
            return;
        }
        s.out_end = true;
        if (auto p = s.peer.lock()) {
            Bytes text;
            append_stream_frame(text, FrameType::Finish, s.id);
            p->out(std::move(text));
        }
        forget_if_done(s);
    }

    void reset_stream(StreamState& s, bool tell) {
        if (s.reset) {
            return;
        }
        const bool done = s.in_end && s.out_end;
        s.reset = !done;
        drop_carried(s);
        auto p = s.peer.lock();
        if (p && tell && !done) {
            Bytes text;
            append_stream_frame(text, FrameType::Reset, s.id);
            p->out(std::move(text));
        }
        if (p) {
            if (auto it = p->streams.find(s.id); it != p->streams.end() && it->second.get() == &s) {
                p->streams.erase(it);
            }
        }
        s.readable.notify();
        s.writable.notify();
        changed_.notify();
    }

    asio::awaitable<std::expected<std::shared_ptr<StreamState>, MeshError>> accept(
        std::shared_ptr<ListenerState> l) {
        for (;;) {
            if (!l->waiting.empty()) {
                auto s = l->waiting.front();
                l->waiting.pop_front();
                co_return s;
            }
            if (l->closed || closing()) {
                co_return std::unexpected(MeshError{MeshError::Kind::Closed});
            }
            co_await l->ready.wait();
        }
    }

    // Copies a stream to and from a local socket on this thread, so that
    // neither way waits for another thread per read or write.
    asio::awaitable<std::expected<void, MeshError>> carry(std::shared_ptr<StreamState> s,
                                                          CarriedSocket socket) {
        using namespace asio::experimental::awaitable_operators;
        struct Carrying {
            Core* core;
            StreamState* s;
            CarriedSocket* socket;
            ~Carrying() {
                s->carried = nullptr;
                core->carried_.erase(socket);
            }
        } carrying{this, s.get(), &socket};
        carried_.insert(&socket);
        s->carried = &socket;
        if (s->reset || closing()) {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
        auto outward = carry_out(s, &socket);
        auto inward = carry_in(s, &socket);
        co_await (std::move(outward) && std::move(inward));
        s->carried = nullptr;
        reset_stream(*s, true);
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return std::expected<void, MeshError>{};
    }

  private:
    // A reset stream's local socket closes, so that a copy waiting on the
    // socket ends too.
    static void drop_carried(StreamState& s) {
        if (s.reset && s.carried != nullptr) {
            boost::system::error_code ignored;
            s.carried->close(ignored);
        }
    }

    // Writes what the peer sent from the pieces it came in, several to a
    // write.
    asio::awaitable<void> carry_out(std::shared_ptr<StreamState> s, CarriedSocket* to) {
        std::vector<StreamState::Piece> pieces;
        std::vector<asio::const_buffer> parts;
        boost::system::error_code ignored;
        for (;;) {
            auto taking = take(s, &pieces);
            auto taken = co_await std::move(taking);
            if (!taken) {
                to->close(ignored);
                co_return;
            }
            if (pieces.empty()) {
                to->shutdown(CarriedSocket::shutdown_send, ignored);
                co_return;
            }
            parts.clear();
            for (const auto& piece : pieces) {
                parts.push_back(
                    asio::buffer(piece.bytes.data() + piece.at, piece.bytes.size() - piece.at));
            }
            auto [ec, w] = co_await asio::async_write(*to, parts, as_result);
            if (ec) {
                reset_stream(*s, true);
                to->close(ignored);
                co_return;
            }
        }
    }

    // Reads the socket straight into the text of a data frame, at most what
    // the windows allow and what one frame holds, so that a long read becomes
    // one full record without a copy; a short one is copied into a frame of
    // its size, and the room of a whole frame stays for the next read. Bytes
    // the windows no longer allow once read (another stream took the peer's)
    // wait in write().
    asio::awaitable<void> carry_in(std::shared_ptr<StreamState> s, CarriedSocket* from) {
        constexpr std::size_t head = frame_header_size + 4;
        boost::system::error_code ignored;
        Bytes text;
        for (;;) {
            auto waiting = credit(s);
            auto room = co_await std::move(waiting);
            if (!room) {
                from->close(ignored);
                co_return;
            }
            if (text.empty()) {
                text = spare_text();
            }
            const std::size_t most = std::min(*room, data_max);
            // A spare sealed whole has this size already: nothing is zeroed.
            text.resize(std::max(text.size(), head + most));
            const auto into = asio::buffer(text.data() + head, most);
            auto [ec, n] = co_await from->async_read_some(into, as_result);
            if (ec == asio::error::eof) {
                finish(*s);
                co_return;
            }
            if (ec) {
                reset_stream(*s, true);
                co_return;
            }
            auto p = s->peer.lock();
            const auto sent = static_cast<std::int64_t>(n);
            if (p && p->send && !s->reset && !s->out_end && s->send_credit >= sent &&
                p->send_credit >= sent) {
                s->send_credit -= sent;
                p->send_credit -= sent;
                if (n < whole_read) {
                    Bytes frame;
                    frame.reserve(head + n);
                    append_data(frame, s->id, std::span<const std::uint8_t>(text).subspan(head, n));
                    p->out(std::move(frame));
                    continue;
                }
                text.resize(head + n);
                put_data_header(text, s->id);
                p->out(std::move(text));
                text = Bytes();
                continue;
            }
            const auto part = asio::buffer(text.data() + head, n);
            auto writing = write(s, part);
            auto w = co_await std::move(writing);
            if (!w) {
                from->close(ignored);
                co_return;
            }
        }
    }

    // Until the stream may send: the bytes it may send now, or why it cannot.
    asio::awaitable<std::expected<std::size_t, MeshError>> credit(std::shared_ptr<StreamState> s) {
        for (;;) {
            if (closing()) {
                co_return std::unexpected(MeshError{MeshError::Kind::Closed});
            }
            auto p = s->peer.lock();
            if (s->reset || s->out_end || !p || !p->send) {
                co_return std::unexpected(MeshError{MeshError::Kind::Reset});
            }
            const std::int64_t credit = std::min(s->send_credit, p->send_credit);
            if (credit > 0) {
                co_return static_cast<std::size_t>(credit);
            }
            co_await s->writable.wait();
        }
    }

    // A data frame's text from the ones the direct carriers have sealed, so
    // that its room is not zeroed again for every read.
    Bytes spare_text() {
        if (spare_texts_.empty()) {
            return Bytes();
        }
        Bytes b = std::move(spare_texts_.back());
        spare_texts_.pop_back();
        return b;
    }

    void keep_spare(Bytes& text) {
        if (spare_texts_.size() < spare_text_count &&
            text.capacity() >= frame_header_size + 4 + data_max) {
            spare_texts_.push_back(std::move(text));
        }
    }

    void log(std::string_view text) {
        if (log_) {
            log_(text);
        }
    }

    void warn_of(std::string_view text) {
        if (warn) {
            warn(text);
        }
    }

    template <class T, class Handler>
    static asio::awaitable<void> hand_back(Core* core,
                                           asio::awaitable<std::expected<T, MeshError>> op,
                                           asio::any_io_executor back, Handler handler) {
        std::exception_ptr error;
        std::expected<T, MeshError> r = std::unexpected(MeshError{MeshError::Kind::Closed});
        try {
            r = co_await std::move(op);
        } catch (...) {
            error = std::current_exception();
        }
        asio::post(back, [handler = std::move(handler), error, r = std::move(r)]() mutable {
            std::move(handler)(error, std::move(r));
        });
        back = asio::any_io_executor();
        core->leave();
    }

    void stop_and_join() {
        if (thread_.joinable() && !on_thread()) {
            work_.reset();
            io_.stop();
            thread_.join();
        }
        // What the sealing thread still holds finishes; its answers stay
        // queued on the stopped context and go with it.
        if (sealer_thread_.joinable() && sealer_thread_.get_id() != std::this_thread::get_id()) {
            sealer_work_.reset();
            sealer_thread_.join();
        }
    }

    void shutdown() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        // A copy whose stream has ended both ways may still be writing to
        // its socket: it must not hold the close up.
        for (auto* socket : carried_) {
            socket->close(ignored);
        }
        if (relay_session_) {
            relay_session_->end();
        }
        auto peers = peers_;
        for (auto& [k, p] : peers) {
            disconnect(k);
        }
        auto listeners = listeners_;
        for (auto& [port, l] : listeners) {
            close_listener(*l);
        }
        handshakes_.clear();
        changed_.notify();
    }

    std::shared_ptr<Peer> peer_of(const PublicKey& key) {
        auto& p = peers_[key];
        if (!p) {
            p = std::make_shared<Peer>();
            p->key = key;
        }
        return p;
    }

    void consumed(StreamState& s, std::size_t n) {
        auto p = s.peer.lock();
        if (!p) {
            return;
        }
        s.consumed += static_cast<std::uint32_t>(n);
        if (s.consumed >= stream_window / 4 && !s.in_end && !s.reset) {
            Bytes text;
            append_window(text, s.id, s.consumed);
            s.recv_allowed += s.consumed;
            s.consumed = 0;
            p->out(std::move(text));
        }
        grant_peer(*p, n);
    }

    void grant_peer(Peer& p, std::size_t n) {
        p.consumed += static_cast<std::uint32_t>(n);
        if (p.consumed >= peer_window / 4) {
            Bytes text;
            append_window(text, 0, p.consumed);
            p.recv_allowed += p.consumed;
            p.consumed = 0;
            p.out(std::move(text));
        }
    }

    void forget_if_done(StreamState& s) {
        if (!(s.in_end && s.out_end)) {
            return;
        }
        if (auto p = s.peer.lock()) {
            if (auto it = p->streams.find(s.id); it != p->streams.end() && it->second.get() == &s) {
                p->streams.erase(it);
            }
        }
    }

    void reset_all(Peer& p) {
        auto streams = p.streams;
        p.streams.clear();
        for (auto& [id, s] : streams) {
            s->reset = !(s->in_end && s->out_end);
            drop_carried(*s);
            s->readable.notify();
            s->writable.notify();
        }
        p.send_credit = peer_window;
        p.recv_allowed = peer_window;
        p.consumed = 0;
        p.pings.clear();
        changed_.notify();
    }

    // --- carriers

    void add_carrier(const std::shared_ptr<Peer>& p, std::shared_ptr<Carrier> c) {
        log(c->direct ? fmt::format("a direct carrier to {} is up", c->endpoint)
                      : std::string("a relayed carrier is up"));
        c->peer = p;
        c->order = ++carrier_order_;
        if (!c->direct && hub_) {
            // A device begins a relayed handshake only once it holds no
            // carrier to its hub: whatever the hub still holds for it (a
            // relayed carrier it did not see end, a direct one whose handshake
            // began before a disconnect) belongs to a session the device left.
            drop_session(*p);
        } else if (!c->direct) {
            // A new relayed session replaces the peer's old one.
            if (auto* old = p->relayed_carrier()) {
                lose(*old, false);
            }
        }
        p->carriers.push_back(c);
        if (!c->direct && relay_session_ && !relay_session_->dead) {
            relay_session_->unannounced.push_back(c);
            announce(*relay_session_);
        }
        if (!p->send) {
            p->send = p->recv = c.get();
            c->held.clear();
            ++p->session;
        } else if (!hub_ && c->direct && !p->send->direct) {
            // The device moves its streams to the direct carrier: the hand-over
            // is its last frame on the relayed one.
            Bytes text;
            append_bare(text, FrameType::Handover);
            p->send->send(std::move(text));
            p->send = c.get();
        }
        asio::co_spawn(io_, keepalive(this, c), asio::detached);
        if (hub_ && !c->direct && !endpoints_.empty()) {
            Bytes text;
            append_endpoints(text, endpoints_);
            c->send(std::move(text));
        }
        if (Carrier* from = p->handover_from; from && from != c.get()) {
            p->handover_from = nullptr;
            handover(p, *from);
        }
        changed_.notify();
    }

    // Ends every carrier of a peer and its streams; the peer stays, for the
    // carrier that comes next.
    void drop_session(Peer& p) {
        if (p.carriers.empty()) {
            return;
        }
        reset_all(p);
        auto old = std::move(p.carriers);
        p.carriers.clear();
        p.send = p.recv = nullptr;
        p.handover_from = nullptr;
        for (auto& o : old) {
            o->closed = true;
            o->shut();
        }
    }

    // A carrier is gone. When it was in use, the peer's streams are reset and
    // the peer is told on the carrier that is left.
    void lose(Carrier& c, bool tell = true) {
        if (c.closed) {
            return;
        }
        c.closed = true;
        c.shut();
        if (!c.direct) {
            unannounce(c);
        }
        auto p = c.peer.lock();
        if (!p) {
            return;
        }
        if (p->handover_from == &c) {
            p->handover_from = nullptr;
        }
        const bool in_use = p->send == &c || p->recv == &c;
        std::erase_if(p->carriers, [&c](const auto& x) { return x.get() == &c; });
        if (in_use) {
            reset_all(*p);
            if (!p->carriers.empty()) {
                Carrier* other = p->carriers.back().get();
                p->send = p->recv = other;
                other->held.clear();
                if (tell) {
                    Bytes text;
                    append_bare(text, FrameType::Abandon);
                    other->send(std::move(text));
                }
            } else {
                p->send = p->recv = nullptr;
            }
        }
        if (c.direct) {
            direct_lost(*p);
        }
        if (p->carriers.empty() && hub_) {
            if (auto it = peers_.find(p->key); it != peers_.end() && it->second == p) {
                reset_all(*p);
                peers_.erase(it);
            }
        }
        changed_.notify();
    }

    void on_text(Carrier& c, Bytes text) {
        if (c.closed) {
            return;
        }
        c.heard = Clock::now();
        auto frames = parse_frames(text);
        if (!frames) {
            lose(c);
            return;
        }
        auto p = c.peer.lock();
        if (!p) {
            return;
        }
        const FrameType first = frames->front().type;
        if (first == FrameType::Close) {
            // The peer ended the session: every carrier to it goes.
            reset_all(*p);
            auto all = p->carriers;
            for (auto& o : all) {
                lose(*o, false);
            }
            return;
        }
        if (first == FrameType::Ping || first == FrameType::Pong || first == FrameType::Abandon ||
            first == FrameType::Endpoints) {
            for (const auto& f : *frames) {
                aside(*p, c, f);
            }
            return;
        }
        if (&c != p->recv) {
            if (c.held.size() >= held_records) {
                lose(c);
                return;
            }
            c.held.push_back(std::move(text));
            return;
        }
        in_order(p, c, *frames, &text);
    }

    // Frames that do not wait for the order of carriers.
    void aside(Peer& p, Carrier& c, const Frame& f) {
        switch (f.type) {
            case FrameType::Ping: {
                Bytes text;
                append_ping(text, FrameType::Pong, f.ping);
                c.send(std::move(text));
                break;
            }
            case FrameType::Pong:
                if (auto it = p.pings.find(f.ping); it != p.pings.end() && !it->second) {
                    it->second = Clock::now();
                    changed_.notify();
                }
                break;
            case FrameType::Abandon: {
                // The peer dropped the carrier we were reading: its streams are
                // gone, and this carrier carries everything from now on. When
                // this side dropped that carrier first, there is nothing left
                // to do (and the streams opened since stay).
                if (p.carriers.size() == 1 && p.send == &c && p.recv == &c) {
                    break;
                }
                reset_all(p);
                auto others = p.carriers;
                bool dropped_direct = false;
                for (auto& o : others) {
                    if (o.get() != &c) {
                        dropped_direct = dropped_direct || o->direct;
                        o->closed = true;
                        o->shut();
                        std::erase(p.carriers, o);
                    }
                }
                if (dropped_direct) {
                    direct_lost(p);
                }
                p.send = p.recv = &c;
                c.held.clear();
                changed_.notify();
                break;
            }
            case FrameType::Endpoints:
                if (!hub_) {
                    p.endpoints = f.endpoints;
                    try_direct(p.key);
                }
                break;
            default:
                break;
        }
    }

    // `text` is the record the frames were read from: a record of one data
    // frame goes to its stream whole instead of as a copy.
    void in_order(const std::shared_ptr<Peer>& p, Carrier& c, const std::vector<Frame>& frames,
                  Bytes* text) {
        for (const auto& f : frames) {
            if (c.closed) {
                return;
            }
            switch (f.type) {
                case FrameType::Open:
                    opened(p, f);
                    break;
                case FrameType::Accept:
                    if (auto it = p->streams.find(f.stream); it != p->streams.end()) {
                        it->second->accepted = true;
                        it->second->readable.notify();
                    }
                    break;
                case FrameType::Data: {
                    const auto n = static_cast<std::int64_t>(f.data.size());
                    p->recv_allowed -= n;
                    if (p->recv_allowed < 0) {
                        lose(c);
                        return;
                    }
                    auto it = p->streams.find(f.stream);
                    if (it == p->streams.end() || it->second->reset || it->second->in_end) {
                        // A stream that ended meanwhile: its bytes still count
                        // against the session's window.
                        grant_peer(*p, f.data.size());
                        break;
                    }
                    auto& s = *it->second;
                    s.recv_allowed -= n;
                    if (s.recv_allowed < 0) {
                        grant_peer(*p, f.data.size());
                        reset_stream(s, true);
                        break;
                    }
                    if (frames.size() == 1 && !f.data.empty()) {
                        const auto at = static_cast<std::size_t>(f.data.data() - text->data());
                        s.in.push_back(StreamState::Piece{std::move(*text), at});
                    } else {
                        s.in.push_back(StreamState::Piece{Bytes(f.data.begin(), f.data.end()), 0});
                    }
                    s.readable.notify();
                    break;
                }
                case FrameType::Finish:
                    if (auto it = p->streams.find(f.stream); it != p->streams.end()) {
                        auto s = it->second;
                        s->in_end = true;
                        s->readable.notify();
                        forget_if_done(*s);
                    }
                    break;
                case FrameType::Reset:
                    if (auto it = p->streams.find(f.stream); it != p->streams.end()) {
                        auto s = it->second;
                        reset_stream(*s, false);
                    }
                    break;
                case FrameType::Window:
                    if (f.stream == 0) {
                        p->send_credit += f.increment;
                        for (auto& [id, s] : p->streams) {
                            s->writable.notify();
                        }
                    } else if (auto it = p->streams.find(f.stream); it != p->streams.end()) {
                        it->second->send_credit += f.increment;
                        it->second->writable.notify();
                    }
                    break;
                case FrameType::Handover:
                    handover(p, c);
                    return;
                default:
                    aside(*p, c, f);
                    break;
            }
        }
    }

    void handover(const std::shared_ptr<Peer>& p, Carrier& from) {
        Carrier* next = nullptr;
        for (const auto& c : p->carriers) {
            if (c.get() != &from && (!next || c->order > next->order)) {
                next = c.get();
            }
        }
        if (!next) {
            // The peer finished its side of the new carrier's handshake
            // before this side did: the hand-over completes when it is up.
            p->handover_from = &from;
            return;
        }
        p->recv = next;
        if (hub_ && p->send == &from) {
            // The hub follows its device onto the new carrier.
            Bytes text;
            append_bare(text, FrameType::Handover);
            from.send(std::move(text));
            p->send = next;
        }
        changed_.notify();
        auto held = std::move(next->held);
        next->held.clear();
        while (!held.empty() && p->recv == next && !next->closed) {
            Bytes text = std::move(held.front());
            held.pop_front();
            auto frames = parse_frames(text);
            if (frames) {
                in_order(p, *next, *frames, &text);
            }
        }
        if (p->recv != next) {
            // Another hand-over came among them: keep the rest for later.
            while (!held.empty()) {
                next->held.push_back(std::move(held.front()));
                held.pop_front();
            }
        }
    }

    void opened(const std::shared_ptr<Peer>& p, const Frame& f) {
        auto refuse = [&] {
            Bytes text;
            append_stream_frame(text, FrameType::Reset, f.stream);
            p->out(std::move(text));
        };
        if (!hub_ || p->streams.contains(f.stream) || p->streams.size() >= streams_per_peer) {
            refuse();
            return;
        }
        auto l = listeners_.find(f.destination_port);
        if (l == listeners_.end()) {
            refuse();
            return;
        }
        auto s = std::make_shared<StreamState>(l->second->core, io_.get_executor());
        s->peer = p;
        s->peer_key = p->key;
        s->id = f.stream;
        s->local_port = f.destination_port;
        s->remote_port = f.source_port;
        s->accepted = true;
        p->streams[s->id] = s;
        l->second->waiting.push_back(s);
        l->second->ready.notify();
        Bytes text;
        append_stream_frame(text, FrameType::Accept, f.stream);
        grant_rest(*s, text);
        p->out(std::move(text));
    }

    // Grants a new stream's peer the window beyond the first, in the text
    // that opens or accepts it.
    static void grant_rest(StreamState& s, Bytes& text) {
        constexpr std::uint32_t rest = stream_window_granted - stream_window;
        append_window(text, s.id, rest);
        s.recv_allowed += rest;
    }

    static asio::awaitable<void> keepalive(Core* core, std::shared_ptr<Carrier> c) {
        asio::steady_timer t(core->io_);
        while (!c->closed) {
            t.expires_after(ping_interval);
            co_await t.async_wait(as_result);
            if (c->closed) {
                break;
            }
            if (Clock::now() - c->heard > silence_limit) {
                core->log("a mesh carrier went silent and was dropped");
                core->lose(*c);
                break;
            }
            Bytes text;
            append_ping(text, FrameType::Ping, 0);
            c->send(std::move(text));
        }
    }

    // --- direct carriers

    struct Direct final : Carrier {
        Direct(SecureSocket s, Intake::Slot place, const asio::any_io_executor& ex)
            : socket(std::move(s)), slot(std::move(place)), wake(ex) {}
        void send(Bytes text) override {
            if (!closed || draining) {
                out.push_back(std::move(text));
                wake.notify();
            }
        }
        void shut() override {
            if (!draining) {
                socket.close();
            }
            wake.notify();
        }
        SecureSocket socket;
        Intake::Slot slot;
        std::deque<Bytes> out;
        Notifier wake;
        // Records away on the sealing thread, and the notice of each back.
        std::size_t opening = 0;
        Notifier opened{wake.timer.get_executor()};
    };

    // A long record is opened on the sealing thread while this one reads on
    // (its bytes copied out of the reader's buffer first); the records are
    // taken in the order they came, as the sealing thread answers in that
    // order. A short one is opened here when none is away, where handing it
    // over would cost more than opening it.
    static asio::awaitable<void> direct_reader(Core* core, std::shared_ptr<Direct> c) {
        while (!c->closed) {
            auto reading = c->socket.next_record();
            auto record = co_await std::move(reading);
            if (!record) {
                core->lose(*c);
                break;
            }
            if (record->size() < hand_over_from && c->opening == 0) {
                auto text = c->socket.open_record(*record);
                if (!text) {
                    core->lose(*c);
                    break;
                }
                core->on_text(*c, Bytes(text->begin(), text->end()));
                continue;
            }
            ++c->opening;
            core->open_on_sealer(c, Bytes(record->begin(), record->end()));
            while (c->opening >= records_opening && !c->closed) {
                co_await c->opened.wait();
            }
        }
    }

    void open_on_sealer(std::shared_ptr<Direct> c, Bytes sealed) {
        asio::post(sealer_, [this, c = std::move(c), sealed = std::move(sealed)]() mutable {
            auto text = c->socket.open_record(sealed);
            const bool opened = text.has_value();
            sealed.resize(opened ? text->size() : 0);
            asio::post(io_, [this, c = std::move(c), opened, text = std::move(sealed)]() mutable {
                --c->opening;
                c->opened.notify();
                if (c->closed) {
                    return;
                }
                if (!opened) {
                    lose(*c);
                    return;
                }
                on_text(*c, std::move(text));
            });
        });
    }

    static asio::awaitable<void> direct_writer(Core* core, std::shared_ptr<Direct> c) {
        std::vector<Bytes> batch;
        std::vector<std::span<const std::uint8_t>> texts;
        for (;;) {
            if (c->out.empty()) {
                if (c->closed) {
                    break;
                }
                co_await c->wake.wait();
                continue;
            }
            for (auto& b : batch) {
                core->keep_spare(b);
            }
            batch.clear();
            texts.clear();
            std::size_t size = 0;
            while (!c->out.empty() && size < write_batch) {
                size += c->out.front().size();
                batch.push_back(std::move(c->out.front()));
                c->out.pop_front();
            }
            for (const auto& b : batch) {
                texts.emplace_back(b);
            }
            const std::span<const std::span<const std::uint8_t>> all(texts);
            SecureSocket* socket = &c->socket;
            auto seal = [socket, all] { return socket->seal_all(all); };
            auto sealing = core->seal_write(size, seal);
            auto sealed = co_await std::move(sealing);
            if (!sealed) {
                core->lose(*c);
                break;
            }
            auto sending = c->socket.send_sealed();
            auto w = co_await std::move(sending);
            if (!w) {
                core->lose(*c);
                break;
            }
        }
        c->socket.close();
    }

    void add_direct(const std::shared_ptr<Peer>& p, SecureSocket s, std::string endpoint,
                    Intake::Slot slot = {}) {
        auto c = std::make_shared<Direct>(std::move(s), std::move(slot), io_.get_executor());
        c->direct = true;
        c->endpoint = std::move(endpoint);
        add_carrier(p, c);
        asio::co_spawn(io_, direct_reader(this, c), asio::detached);
        asio::co_spawn(io_, direct_writer(this, c), asio::detached);
    }

    HandshakeOptions options(bool initiator, std::optional<PublicKey> expected) {
        HandshakeOptions o;
        o.pattern = Pattern::XXpsk0;
        o.initiator = initiator;
        o.local = key_.clone();
        o.psk = psk_.clone();
        o.prologue = mesh_prologue();
        o.expected_remote = expected;
        return o;
    }

    // Takes the direct port's connections within its caps; one over them is
    // closed at once.
    static asio::awaitable<void> accept_direct(Core* core) {
        while (!core->closing()) {
            auto accepted = co_await core->intake_->accept(core->acceptor_);
            if (!accepted) {
                co_return;
            }
            tcp::socket socket = std::move(*accepted);
            boost::system::error_code ec;
            const auto remote = socket.remote_endpoint(ec);
            std::optional<Intake::Slot> slot;
            if (!ec) {
                slot = core->intake_->take(remote.address());
            }
            if (!slot) {
                socket.close(ec);
                continue;
            }
            asio::co_spawn(core->io_,
                           serve_direct(core, std::move(socket), std::move(*slot), remote),
                           asio::detached);
        }
    }

    static asio::awaitable<void> serve_direct(Core* core, tcp::socket socket, Intake::Slot slot,
                                              tcp::endpoint remote) {
        boost::system::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        auto admit = [core](const PublicKey& k) { return core->admit && core->admit(k); };
        auto secured =
            co_await secure(std::move(socket), core->options(false, std::nullopt), admit);
        if (!secured || core->closing()) {
            co_return;
        }
        const PublicKey k = secured->remote();
        core->add_direct(core->peer_of(k), std::move(*secured), endpoint_text(remote),
                         std::move(slot));
    }

    void try_direct(const PublicKey& hub) {
        auto it = peers_.find(hub);
        if (it == peers_.end()) {
            return;
        }
        auto p = it->second;
        if (p->trying_direct || p->direct_carrier() || p->endpoints.empty() || closing()) {
            return;
        }
        p->trying_direct = true;
        auto left = std::make_shared<std::size_t>(p->endpoints.size());
        for (const auto& e : p->endpoints) {
            asio::co_spawn(io_, attempt_direct(this, p, e, p->session, left), asio::detached);
        }
    }

    static asio::awaitable<void> attempt_direct(Core* core, std::shared_ptr<Peer> p,
                                                std::string endpoint, std::uint64_t session,
                                                std::shared_ptr<std::size_t> left) {
        auto at = parse_endpoint(endpoint);
        if (at) {
            tcp::socket socket(core->io_);
            auto connecting = socket.async_connect(*at, as_result);
            auto connected = co_await runtime::timeout(handshake_deadline, std::move(connecting));
            // One handshake at a time, and none once a direct carrier is up:
            // a handshake that ends on the hub makes a carrier there, and the
            // hub would take the newest of several for the device's.
            const auto turn = Clock::now() + handshake_deadline;
            while (connected && p->handshaking && !core->closing()) {
                if (!co_await wait_until(&core->changed_, turn)) {
                    break;
                }
            }
            // A handshake begun in a session that has ended since (the hub
            // disconnected the device) is given up: the hub took its end for a
            // session of its own, which the device's next relayed one replaces.
            if (connected && !std::get<0>(*connected) && !core->closing() && !p->handshaking &&
                !p->direct_carrier() && p->session == session) {
                boost::system::error_code ec;
                socket.set_option(tcp::no_delay(true), ec);
                p->handshaking = true;
                auto secured =
                    co_await secure(std::move(socket), core->options(true, core->hub_key), {});
                p->handshaking = false;
                core->changed_.notify();
                auto current = core->peers_.find(core->hub_key);
                if (secured && !core->closing() && current != core->peers_.end() &&
                    current->second == p && p->send && !p->direct_carrier() &&
                    p->session == session) {
                    core->add_direct(p, std::move(*secured), endpoint);
                } else if (secured) {
                    secured->close();
                }
            }
        }
        if (--*left == 0) {
            p->trying_direct = false;
            if (!p->direct_carrier() && !core->closing()) {
                asio::co_spawn(core->io_, retry_direct(core, p->key), asio::detached);
            }
        }
    }

    // A device whose direct carrier is gone, however it went, tries the
    // hub's endpoints again after a while.
    void direct_lost(const Peer& p) {
        if (!hub_ && !closing()) {
            asio::co_spawn(io_, retry_direct(this, p.key), asio::detached);
        }
    }

    static asio::awaitable<void> retry_direct(Core* core, PublicKey hub) {
        asio::steady_timer t(core->io_);
        t.expires_after(direct_retry);
        co_await t.async_wait(as_result);
        if (!core->closing()) {
            core->try_direct(hub);
        }
    }

    // --- relayed carriers

    // A relayed carrier's records are sealed by the relay writer, and its
    // long ones opened on the sealing thread by the relay reader, each in
    // the order of the relay connection.
    struct Relayed final : Carrier {
        Relayed(Core* c, Transport t, PublicKey k) : core(c), transport(std::move(t)), to(k) {}
        void send(Bytes text) override {
            if (closed && !draining) {
                return;
            }
            core->relay_out(RelayOut{std::move(text), shared_from_this()});
        }
        void shut() override {}
        Core* core;
        Transport transport;
        PublicKey to;
    };

    void relay_out(RelayOut out) {
        if (!relay_session_ || relay_session_->dead) {
            return;
        }
        relay_session_->out.push_back(std::move(out));
        relay_session_->wake.notify();
    }

    void relay_send(const PublicKey& to, Bytes payload) {
        relay_out(RelayOut{relay_frame(RelayFrameType::Send, to, payload), nullptr});
    }

    // The relay frame of a record for a relayed carrier, sealed into `frame`
    // (whose room is reused); false when its keys are used up.
    static bool seal_relayed(Relayed& c, std::span<const std::uint8_t> text, Bytes& frame) {
        frame.resize(relay_header_size + 1 + text.size() + tag_size);
        frame[0] = static_cast<std::uint8_t>(RelayFrameType::Send);
        std::copy(c.to.bytes.begin(), c.to.bytes.end(), frame.begin() + 1);
        frame[relay_header_size] = record;
        return c.transport.sending()
            .encrypt_to({}, text, frame.data() + relay_header_size + 1)
            .has_value();
    }

    // Tells the sealing thread the carriers it may open records for, once
    // none of the session's records is away.
    void announce(RelaySession& s) {
        if (s.opening != 0 || s.unannounced.empty()) {
            return;
        }
        asio::post(sealer_, [this, up = std::move(s.unannounced)]() mutable {
            for (auto& c : up) {
                auto* r = static_cast<Relayed*>(c.get());
                sealer_carriers_.insert_or_assign(r->to, std::move(c));
            }
        });
        s.unannounced.clear();
    }

    // The sealing thread no longer opens records of this carrier.
    void unannounce(Carrier& c) {
        auto* r = static_cast<Relayed*>(&c);
        if (relay_session_) {
            std::erase_if(relay_session_->unannounced, [r](const auto& x) { return x.get() == r; });
        }
        asio::post(sealer_, [this, key = r->to, r] {
            if (auto it = sealer_carriers_.find(key);
                it != sealer_carriers_.end() && it->second.get() == r) {
                sealer_carriers_.erase(it);
            }
        });
    }

    void begin_relayed(const PublicKey& hub) {
        auto started = Handshake::start(options(true, hub));
        if (!started) {
            return;
        }
        auto m1 = started->write({});
        if (!m1) {
            return;
        }
        Bytes payload{first_message};
        payload.insert(payload.end(), m1->begin(), m1->end());
        handshakes_.insert_or_assign(hub, Handshaking{std::move(*started), Clock::now()});
        relay_send(hub, std::move(payload));
    }

    void on_relayed(const PublicKey& from, std::span<const std::uint8_t> payload) {
        if (payload.empty()) {
            return;
        }
        const std::uint8_t kind = payload[0];
        const auto body = payload.subspan(1);
        if (!hub_ && from != hub_key) {
            return;
        }
        if (kind != record) {
            // A new session with the peer may follow: its records are opened
            // here until its carrier is announced.
            asio::post(sealer_, [this, from] { sealer_carriers_.erase(from); });
        }
        switch (kind) {
            case first_message: {
                if (!hub_) {
                    return;
                }
                if (handshakes_.size() >= open_handshakes) {
                    std::erase_if(handshakes_, [](const auto& h) {
                        return Clock::now() - h.second.since > handshake_deadline;
                    });
                    if (handshakes_.size() >= open_handshakes) {
                        return;
                    }
                }
                auto started = Handshake::start(options(false, std::nullopt));
                if (!started || !started->read(body)) {
                    // A node without the hub's pre-shared key hears nothing.
                    handshakes_.erase(from);
                    return;
                }
                auto m2 = started->write({});
                if (!m2) {
                    handshakes_.erase(from);
                    return;
                }
                Bytes out{second_message};
                out.insert(out.end(), m2->begin(), m2->end());
                handshakes_.insert_or_assign(from, Handshaking{std::move(*started), Clock::now()});
                relay_send(from, std::move(out));
                break;
            }
            case second_message: {
                auto h = handshakes_.find(from);
                if (hub_ || h == handshakes_.end()) {
                    return;
                }
                Handshake hs = std::move(h->second.hs);
                handshakes_.erase(h);
                if (!hs.read(body)) {
                    return;
                }
                auto m3 = hs.write({});
                if (!m3) {
                    return;
                }
                Bytes out{third_message};
                out.insert(out.end(), m3->begin(), m3->end());
                relay_send(from, std::move(out));
                auto t = hs.split();
                add_carrier(peer_of(from), std::make_shared<Relayed>(this, std::move(*t), from));
                break;
            }
            case third_message: {
                auto h = handshakes_.find(from);
                if (!hub_ || h == handshakes_.end()) {
                    return;
                }
                Handshake hs = std::move(h->second.hs);
                handshakes_.erase(h);
                if (!hs.read(body) || *hs.remote_static() != from) {
                    return;
                }
                if (!admit || !admit(from)) {
                    // Refused without a word.
                    return;
                }
                auto t = hs.split();
                add_carrier(peer_of(from), std::make_shared<Relayed>(this, std::move(*t), from));
                break;
            }
            case record: {
                auto it = peers_.find(from);
                if (it == peers_.end()) {
                    return;
                }
                auto* c = static_cast<Relayed*>(it->second->relayed_carrier());
                if (!c) {
                    return;
                }
                Bytes text;
                if (!c->transport.open(body, text)) {
                    lose(*c);
                    return;
                }
                auto keep = c->shared_from_this();
                on_text(*c, std::move(text));
                break;
            }
            default:
                break;
        }
    }

    void relay_lost() {
        relay_ready_ = false;
        handshakes_.clear();
        auto peers = peers_;
        for (auto& [k, p] : peers) {
            if (auto* c = p->relayed_carrier()) {
                lose(*c);
            }
        }
        changed_.notify();
    }

    static asio::awaitable<void> relay_loop(Core* core) {
        while (!core->closing()) {
            auto session = co_await relay_connect(core);
            if (session) {
                core->relay_session_ = session;
                asio::co_spawn(core->io_, relay_writer(core, session), asio::detached);
                asio::co_spawn(core->io_, relay_keepalive(core, session), asio::detached);
                co_await relay_reader(core, session);
                session->end();
                core->relay_lost();
            }
            if (core->closing()) {
                break;
            }
            asio::steady_timer t(core->io_);
            t.expires_after(relay_retry);
            co_await t.async_wait(as_result);
        }
    }

    static asio::awaitable<std::shared_ptr<RelaySession>> relay_connect(Core* core) {
        tcp::resolver resolver(core->io_);
        auto resolving =
            resolver.async_resolve(core->relay_.host, std::to_string(core->relay_.port), as_result);
        auto found = co_await runtime::timeout(handshake_deadline, std::move(resolving));
        if (!found || std::get<0>(*found)) {
            co_return nullptr;
        }
        tcp::socket socket(core->io_);
        auto results = std::get<1>(*found);
        auto connecting = asio::async_connect(socket, results, as_result);
        auto connected = co_await runtime::timeout(handshake_deadline, std::move(connecting));
        if (!connected || std::get<0>(*connected) || core->closing()) {
            core->log("the relay cannot be reached");
            co_return nullptr;
        }
        boost::system::error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        HandshakeOptions o;
        o.pattern = Pattern::XX;
        o.initiator = true;
        o.local = core->key_.clone();
        o.prologue = relay_prologue_bytes();
        auto secured = co_await secure(std::move(socket), std::move(o), {});
        if (!secured || core->closing()) {
            core->log("the relay's handshake failed");
            co_return nullptr;
        }
        co_return std::make_shared<RelaySession>(std::move(*secured), core->io_.get_executor());
    }

    // Reads the relay's records: a short one is opened here when none is
    // away, a long one on the sealing thread while this reads on, and with
    // it the relayed carrier's record inside when the sealing thread knows
    // the carrier; the frames are taken in the order they came.
    static asio::awaitable<void> relay_reader(Core* core, std::shared_ptr<RelaySession> s) {
        while (!s->dead) {
            auto reading = s->socket.next_record();
            auto record = co_await std::move(reading);
            if (!record) {
                break;
            }
            s->heard = Clock::now();
            if (record->size() < hand_over_from && s->opening == 0) {
                auto text = s->socket.open_record(*record);
                if (!text || !core->on_relay_frame(*s, *text)) {
                    break;
                }
                continue;
            }
            ++s->opening;
            core->open_relay_on_sealer(s, Bytes(record->begin(), record->end()));
            while (s->opening >= records_opening && !s->dead) {
                co_await s->opened.wait();
            }
        }
    }

    // What the sealing thread made of a relay record: the text of a relayed
    // carrier's record, or a frame for this thread to take.
    struct RelayOpened {
        bool opened = false;
        std::shared_ptr<Carrier> carrier;
        bool carried = false;  // the carrier's record opened
        Bytes text;
    };

    void open_relay_on_sealer(std::shared_ptr<RelaySession> s, Bytes sealed) {
        asio::post(sealer_, [this, s = std::move(s), sealed = std::move(sealed)]() mutable {
            RelayOpened r;
            auto text = s->socket.open_record(sealed);
            r.opened = text.has_value();
            if (r.opened) {
                sealed.resize(text->size());
                r = open_carried(std::move(sealed));
            }
            asio::post(io_, [this, s = std::move(s), r = std::move(r)]() mutable {
                --s->opening;
                s->opened.notify();
                if (s->dead) {
                    return;
                }
                if (!r.opened) {
                    s->end();
                    return;
                }
                if (r.carrier) {
                    auto* c = r.carrier.get();
                    if (!r.carried) {
                        lose(*c);
                    } else {
                        on_text(*c, std::move(r.text));
                    }
                } else if (!on_relay_frame(*s, r.text)) {
                    s->end();
                    return;
                }
                announce(*s);
            });
        });
    }

    // On the sealing thread: opens the record a relay frame carries for a
    // carrier announced here, in place; any other frame is left whole. A
    // handshake message of a peer makes it forget the peer's carrier.
    RelayOpened open_carried(Bytes text) {
        RelayOpened r;
        r.opened = true;
        auto f = parse_relay_frame(text);
        if (!f || f->type != RelayFrameType::Receive || f->body.empty()) {
            r.text = std::move(text);
            return r;
        }
        auto it = sealer_carriers_.find(f->key);
        if (f->body[0] != record || it == sealer_carriers_.end()) {
            if (f->body[0] != record) {
                sealer_carriers_.erase(f->key);
            }
            r.text = std::move(text);
            return r;
        }
        r.carrier = it->second;
        auto* c = static_cast<Relayed*>(r.carrier.get());
        const std::size_t at = relay_header_size + 1;
        auto opened = c->transport.receiving().decrypt_in_place(
            {}, std::span<std::uint8_t>(text).subspan(at));
        if (opened) {
            const std::size_t n = opened->size();
            std::memmove(text.data(), text.data() + at, n);
            text.resize(n);
            r.carried = true;
            r.text = std::move(text);
        }
        return r;
    }

    // Takes one frame from the relay; false when it does not read.
    bool on_relay_frame(RelaySession& s, std::span<const std::uint8_t> text) {
        auto f = parse_relay_frame(text);
        if (!f) {
            return false;
        }
        switch (f->type) {
            case RelayFrameType::Seen:
                log(fmt::format("the relay sees this node at {}",
                                std::string_view(reinterpret_cast<const char*>(f->body.data()),
                                                 f->body.size())));
                relay_answered_ = true;
                if (!relay_ready_) {
                    relay_ready_ = true;
                    changed_.notify();
                }
                break;
            case RelayFrameType::Receive:
                on_relayed(f->key, f->body);
                break;
            case RelayFrameType::Gone:
                if (!hub_ && f->key == hub_key) {
                    // The hub is not on the relay (yet): try again shortly,
                    // for as long as someone waits.
                    handshakes_.erase(f->key);
                    asio::co_spawn(io_, notify_later(this, hub_absent_retry), asio::detached);
                }
                break;
            case RelayFrameType::Ping: {
                s.out.push_back(RelayOut{relay_frame(RelayFrameType::Pong, f->body), nullptr});
                s.wake.notify();
                break;
            }
            default:
                break;
        }
        return true;
    }

    static asio::awaitable<void> notify_later(Core* core, Clock::duration after) {
        asio::steady_timer t(core->io_);
        t.expires_after(after);
        co_await t.async_wait(as_result);
        core->changed_.notify();
    }

    // Writes what waits for the relay, several frames to a write: the
    // relayed carriers' records are sealed into their frames, and then the
    // frames into the relay's records, on the sealing thread for a long
    // write while this one reads on.
    static asio::awaitable<void> relay_writer(Core* core, std::shared_ptr<RelaySession> s) {
        std::vector<RelayOut> batch;
        // The frames of the carriers' records, their room kept from write
        // to write.
        std::vector<Bytes> frames;
        std::vector<std::span<const std::uint8_t>> texts;
        // A sealed write waits to go out: the next is sealed while it does.
        bool ready = false;
        while (!s->dead) {
            if (s->out.empty()) {
                if (!ready) {
                    co_await s->wake.wait();
                    continue;
                }
                auto sending = s->socket.send_sealed();
                auto w = co_await std::move(sending);
                ready = false;
                if (!w) {
                    s->end();
                }
                continue;
            }
            for (auto& b : batch) {
                if (b.carrier) {
                    core->keep_spare(b.bytes);
                }
            }
            batch.clear();
            std::size_t size = 0;
            while (!s->out.empty() && size < write_batch) {
                size += s->out.front().bytes.size();
                batch.push_back(std::move(s->out.front()));
                s->out.pop_front();
            }
            std::vector<RelayOut>* in = &batch;
            std::vector<Bytes>* room = &frames;
            std::vector<std::span<const std::uint8_t>>* out = &texts;
            SecureSocket* socket = &s->socket;
            auto seal = [in, room, out, socket]() -> std::expected<void, LinkError> {
                out->clear();
                if (room->size() < in->size()) {
                    room->resize(in->size());
                }
                for (std::size_t i = 0; i < in->size(); ++i) {
                    RelayOut& o = (*in)[i];
                    if (!o.carrier) {
                        out->emplace_back(o.bytes);
                    } else if (seal_relayed(*static_cast<Relayed*>(o.carrier.get()), o.bytes,
                                            (*room)[i])) {
                        out->emplace_back((*room)[i]);
                    }
                }
                const std::span<const std::span<const std::uint8_t>> all(*out);
                return socket->seal_all(all);
            };
            auto sealing = core->seal_write(size, seal);
            std::expected<void, LinkError> done;
            if (ready) {
                auto both = s->socket.send_sealed_beside(std::move(sealing));
                done = co_await std::move(both);
            } else {
                done = co_await std::move(sealing);
            }
            if (!done) {
                s->end();
                break;
            }
            ready = true;
            // Room is kept for a write's first frames only.
            if (frames.size() > spare_text_count) {
                frames.resize(spare_text_count);
            }
        }
    }

    static asio::awaitable<void> relay_keepalive(Core* core, std::shared_ptr<RelaySession> s) {
        asio::steady_timer t(core->io_);
        while (!s->dead) {
            t.expires_after(ping_interval);
            co_await t.async_wait(as_result);
            if (s->dead) {
                break;
            }
            if (Clock::now() - s->heard > silence_limit) {
                core->log("the relay went silent; connecting again");
                s->end();
                break;
            }
            const std::uint8_t zero[ping_size] = {};
            s->out.push_back(RelayOut{relay_frame(RelayFrameType::Ping, zero), nullptr});
            s->wake.notify();
        }
    }

    // The I/O context comes first, so that it goes last: the tasks it still
    // holds end before anything else of the node.
    asio::io_context io_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    // Seals and opens the direct carriers' long records beside the node's
    // thread, so that one stream's encryption does not wait for its socket
    // work nor the other way round.
    asio::io_context sealer_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> sealer_work_;
    std::thread sealer_thread_;
    bool hub_;
    KeyPair key_;
    SecretKey psk_;
    Log log_;
    Notifier changed_;
    tcp::acceptor acceptor_;
    std::optional<Intake> intake_;
    std::vector<std::string> endpoints_;
    std::string listening_;
    RelayAddress relay_;
    bool relay_started_ = false;
    bool relay_ready_ = false;
    // Once the relay has taken this node in; it stays true when the relay goes.
    bool relay_answered_ = false;
    std::shared_ptr<RelaySession> relay_session_;
    std::map<PublicKey, std::shared_ptr<Peer>> peers_;
    std::map<std::uint16_t, std::shared_ptr<ListenerState>> listeners_;
    std::map<PublicKey, Handshaking> handshakes_;
    // The sockets of the copies running here; closing the node closes them.
    std::set<CarriedSocket*> carried_;
    std::vector<Bytes> spare_texts_;
    // The relayed carriers whose records the sealing thread opens, by peer;
    // only the sealing thread touches it.
    std::map<PublicKey, std::shared_ptr<Carrier>> sealer_carriers_;
    std::uint64_t carrier_order_ = 0;
    std::uint64_t next_ping_ = 1;

    std::mutex ops_mu_;
    std::condition_variable drained_;
    std::size_t ops_ = 0;
    bool closing_ = false;
};

}  // namespace detail

std::string_view display(const MeshError& e) {
    switch (e.kind) {
        case MeshError::Kind::Closed:
            return "the mesh node is closed";
        case MeshError::Kind::TimedOut:
            return "the mesh peer did not answer in time";
        case MeshError::Kind::NoPath:
            return "there is no path to the mesh peer";
        case MeshError::Kind::Reset:
            return "the mesh stream was reset";
        case MeshError::Kind::NoListener:
            return "nothing listens on that mesh port";
        case MeshError::Kind::PortInUse:
            return "the port is in use";
        case MeshError::Kind::BadOptions:
            return "a key, the pre-shared key or the relay is missing";
    }
    return "the mesh node is closed";
}

// --- Stream

namespace detail {

asio::awaitable<void> carry(Stream stream, asio::generic::stream_protocol protocol, int fd) {
    auto core = stream.s_->core;
    CarriedSocket socket(core->executor());
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        stream.close();
        co_return;
    }
    auto op = core->carry(stream.s_, std::move(socket));
    co_await core->run<void>(std::move(op));
}

}  // namespace detail

asio::awaitable<std::expected<std::size_t, MeshError>> Stream::read_some(
    asio::mutable_buffer into) {
    auto core = s_->core;
    auto op = core->read(s_, into);
    auto r = co_await core->run<std::size_t>(std::move(op));
    co_return r;
}

asio::awaitable<std::expected<void, MeshError>> Stream::write(asio::const_buffer bytes) {
    auto core = s_->core;
    auto op = core->write(s_, bytes);
    auto r = co_await core->run<void>(std::move(op));
    co_return r;
}

asio::awaitable<void> Stream::finish() {
    auto core = s_->core;
    auto op = [](std::shared_ptr<detail::StreamState> s)
        -> asio::awaitable<std::expected<void, MeshError>> {
        s->core->finish(*s);
        co_return std::expected<void, MeshError>{};
    }(s_);
    co_await core->run<void>(std::move(op));
}

void Stream::close() {
    if (!s_) {
        return;
    }
    auto core = s_->core;
    if (!core->enter()) {
        return;
    }
    core->call([&] {
        core->reset_stream(*s_, true);
        return 0;
    });
    core->leave();
}

const PublicKey& Stream::peer() const {
    return s_->peer_key;
}

std::uint16_t Stream::local_port() const {
    return s_->local_port;
}

std::uint16_t Stream::remote_port() const {
    return s_->remote_port;
}

// --- Listener

Listener::~Listener() {
    close();
}

asio::awaitable<std::expected<Stream, MeshError>> Listener::accept() {
    auto core = s_->core;
    auto op = core->accept(s_);
    auto r = co_await core->run<std::shared_ptr<detail::StreamState>>(std::move(op));
    if (!r) {
        co_return std::unexpected(r.error());
    }
    co_return Stream(std::move(*r));
}

void Listener::close() {
    if (!s_) {
        return;
    }
    auto core = s_->core;
    if (core->enter()) {
        core->call([&] {
            core->close_listener(*s_);
            return 0;
        });
        core->leave();
    }
}

std::uint16_t Listener::port() const {
    return s_->port;
}

// --- Server

std::expected<std::shared_ptr<Server>, MeshError> Server::start(ServerOptions o) {
    crypto_ready();
    if (o.key.secret.is_zero() || o.psk.is_zero() || !o.admit) {
        return std::unexpected(MeshError{MeshError::Kind::BadOptions});
    }
    auto core =
        std::make_shared<detail::Core>(true, std::move(o.key), std::move(o.psk), std::move(o.log));
    core->admit = std::move(o.admit);
    core->warn = std::move(o.warn);
    if (auto l = core->listen_direct(o.direct_host); !l) {
        return std::unexpected(l.error());
    }
    if (o.advertise) {
        core->advertise(std::move(*o.advertise));
    }
    if (o.relay) {
        core->start_relay(*o.relay);
    }
    core->start_thread();
    return std::shared_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() {
    close();
}

const PublicKey& Server::key() const {
    return core_->key();
}

std::vector<std::string> Server::endpoints() const {
    return core_->endpoints();
}

std::string Server::listening() const {
    return core_->listening();
}

bool Server::relay_up() const {
    // Counted in like the others: a call posted after close() stopped the
    // node's context would wait for its answer forever.
    if (!core_->enter()) {
        return false;
    }
    const bool up = core_->call([this] { return core_->relay_up(); });
    core_->leave();
    return up;
}

std::expected<Listener, MeshError> Server::listen(std::uint16_t port) {
    if (!core_->enter()) {
        return std::unexpected(MeshError{MeshError::Kind::Closed});
    }
    auto r = core_->call([this, port] { return core_->listen(core_, port); });
    core_->leave();
    if (!r) {
        return std::unexpected(r.error());
    }
    return Listener(std::move(*r));
}

std::vector<PeerStatus> Server::peers() const {
    if (!core_->enter()) {
        return {};
    }
    auto r = core_->call([this] { return core_->status(); });
    core_->leave();
    return r;
}

bool Server::disconnect(const PublicKey& key) {
    if (!core_->enter()) {
        return false;
    }
    auto r = core_->call([this, &key] { return core_->disconnect(key); });
    core_->leave();
    return r;
}

void Server::close() {
    core_->close();
}

// --- Client

std::expected<std::shared_ptr<Client>, MeshError> Client::create(ClientOptions o) {
    crypto_ready();
    if (o.key.secret.is_zero() || o.psk.is_zero() || o.hub.is_zero() || o.relay.host.empty()) {
        return std::unexpected(MeshError{MeshError::Kind::BadOptions});
    }
    auto core =
        std::make_shared<detail::Core>(false, std::move(o.key), std::move(o.psk), std::move(o.log));
    core->hub_key = o.hub;
    core->set_relay(std::move(o.relay));
    core->start_thread();
    return std::shared_ptr<Client>(new Client(std::move(core)));
}

Client::~Client() {
    close();
}

asio::awaitable<std::expected<std::chrono::nanoseconds, MeshError>> Client::ping(
    std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto op = [](detail::Core* core, std::chrono::steady_clock::time_point d)
        -> asio::awaitable<std::expected<std::chrono::nanoseconds, MeshError>> {
        auto r = co_await core->ping(d);
        if (!r) {
            co_return std::unexpected(r.error());
        }
        co_return r->first;
    }(core_.get(), deadline);
    auto r = co_await core_->run<std::chrono::nanoseconds>(std::move(op));
    co_return r;
}

asio::awaitable<std::expected<Probe, MeshError>> Client::probe(
    std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto op = [](detail::Core* core, std::chrono::steady_clock::time_point d)
        -> asio::awaitable<std::expected<Probe, MeshError>> {
        auto r = co_await core->ping(d);
        if (!r) {
            co_return std::unexpected(r.error());
        }
        co_return Probe{r->first, r->second};
    }(core_.get(), deadline);
    auto r = co_await core_->run<Probe>(std::move(op));
    co_return r;
}

asio::awaitable<std::expected<Stream, MeshError>> Client::dial(
    std::uint16_t port, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto op = core_->dial(core_, port, deadline);
    auto r = co_await core_->run<std::shared_ptr<detail::StreamState>>(std::move(op));
    if (!r) {
        co_return std::unexpected(r.error());
    }
    co_return Stream(std::move(*r));
}

bool Client::relay_answered() const {
    if (!core_->enter()) {
        return false;
    }
    const bool answered = core_->call([this] { return core_->relay_answered(); });
    core_->leave();
    return answered;
}

void Client::close() {
    core_->close();
}

}  // namespace pelko::link::mesh
