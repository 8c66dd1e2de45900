/*
 * Keeps the state of sessions between ticket and tunnel in memory, behind one mutex shared by the
 * copies of a Live. A ticket starts as pending under its token's hash; redeeming it turns it into
 * a tunnel, and a refused attempt moves it to the held tickets, where no token finds it but ending
 * and expiry still do. Tunnels and file relays are known by a signal: the sender stays in the
 * maps, the receiver lives in the Tunnel or FilesRelay, and dropping the receiver tells waiters
 * that the work is over.
 */
#include "fleet/sessions/live.hpp"

#include <unordered_map>

namespace hub::fleet::sessions::live {

// `mu` guards the four maps, `next_file` and `shutting_down`. The limit, the shutdown flag and the
// maps are tested and changed under one lock, so no ticket or tunnel can slip in between test and
// change.
struct Shared {
    explicit Shared(std::chrono::steady_clock::duration w) : wait(w) {}

    std::mutex mu;
    std::unordered_map<TicketHash, PendingTicket, tickets::TicketHashing> pending;
    // Tickets that can no longer be redeemed but still belong to a session. They are keyed by
    // session because their hash is not kept.
    std::unordered_map<SessionId, PendingTicket> held;
    std::unordered_map<SessionId, std::shared_ptr<Signal>> tunnels;
    // Keyed by a running number, since one session may have several file relays at a time.
    std::unordered_map<std::uint64_t, std::shared_ptr<Signal>> files;
    std::uint64_t next_file = 0;
    bool shutting_down = false;

    runtime::BroadcastSender<SessionChange> changes{kChangeRoom};
    const std::chrono::steady_clock::duration wait;
    trust::sightings::Sightings sightings;

    // Takes no lock itself: callers hold `mu`, which is not recursive. Held tickets count towards
    // the limit along with pending ones.
    std::size_t unredeemed() const { return pending.size() + held.size(); }
};

namespace {

// Gives the signal its cause unless it has one.
void signal_once(Signal& signal, EndCause cause) {
    // The first cause wins: a tunnel ended by an operator keeps that reason when a shutdown
    // follows. Returning false reports the value as unmodified.
    signal.send_if_modified([&](std::optional<EndCause>& value) {
        if (value) {
            return false;
        }
        value = std::move(cause);
        return true;
    });
}

}  // namespace

// Waits for the signals one after another, so the total is the time of the slowest. There is no
// limit in here. The local pointer keeps the signal alive while the coroutine is suspended.
asio::awaitable<void> Closing::finished() const {
    for (const auto& sender : senders_) {
        std::shared_ptr<Signal> held = sender;
        co_await held->receivers_gone();
    }
}

Live::Live() : Live(std::make_shared<Shared>(kTunnelEndWait)) {}

Live::Live(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)),
      policy_(std::make_shared<const targets::AddressPolicy>()),
      files_(std::make_shared<FilesSlot>()) {}

Live Live::with_tunnel_end_wait(std::chrono::steady_clock::duration wait) {
    return Live(std::make_shared<Shared>(wait));
}

Live Live::denying(targets::AddressPolicy policy) const {
    // The copy shares tickets, tunnels and the files slot with this object and differs only in its
    // policy.
    Live out = *this;
    out.policy_ = std::make_shared<const targets::AddressPolicy>(std::move(policy));
    return out;
}

bool Live::is_full() const {
    std::lock_guard lock(shared_->mu);
    // A snapshot that may be outdated on return; `issue` therefore tests the same condition again
    // under its own lock.
    return shared_->shutting_down || shared_->unredeemed() >= kMaxUnredeemed;
}

bool Live::is_shutting_down() const {
    std::lock_guard lock(shared_->mu);
    return shared_->shutting_down;
}

bool Live::has_tunnel(SessionId session) const {
    std::lock_guard lock(shared_->mu);
    return shared_->tunnels.contains(session);
}

bool Live::issue(TicketHash hash, PendingTicket ticket) const {
    std::lock_guard lock(shared_->mu);
    if (shared_->shutting_down || shared_->unredeemed() >= kMaxUnredeemed) {
        return false;
    }
    // A ticket with the same hash would be replaced, not kept twice.
    shared_->pending.insert_or_assign(hash, std::move(ticket));
    return true;
}

std::optional<PendingTicket> Live::withdraw(SessionId session) const {
    std::lock_guard lock(shared_->mu);
    // Held tickets are found by key. Pending ones are keyed by hash, so the session has to be
    // searched for. Running tunnels are left alone.
    if (auto h = shared_->held.find(session); h != shared_->held.end()) {
        PendingTicket out = std::move(h->second);
        shared_->held.erase(h);
        return out;
    }
    for (auto p = shared_->pending.begin(); p != shared_->pending.end(); ++p) {
        if (p->second.session == session) {
            PendingTicket out = std::move(p->second);
            shared_->pending.erase(p);
            return out;
        }
    }
    return std::nullopt;
}

std::vector<PendingTicket> Live::take_expired(Instant now) const {
    std::lock_guard lock(shared_->mu);
    std::vector<PendingTicket> out;
    std::erase_if(shared_->pending, [&](auto& entry) {
        // The bound is inclusive and matches `redeem`, which needs `now` to be earlier: at the
        // exact instant of expiry a ticket is taken here and can no longer be redeemed.
        if (entry.second.expires_at <= now) {
            out.push_back(std::move(entry.second));
            return true;
        }
        return false;
    });
    std::erase_if(shared_->held, [&](auto& entry) {
        if (entry.second.expires_at <= now) {
            out.push_back(std::move(entry.second));
            return true;
        }
        return false;
    });
    return out;
}

// Puts tickets back among the held ones, so they can be ended or expire again but not redeemed.
// The limit is not consulted; if the count passes it, `issue` refuses until it falls.
void Live::restore(std::vector<PendingTicket> tickets) const {
    std::lock_guard lock(shared_->mu);
    for (auto& t : tickets) {
        const SessionId session = t.session;
        shared_->held.insert_or_assign(session, std::move(t));
    }
}

std::optional<Redeemed> Live::redeem(std::string_view token, std::string_view route_path,
                                     std::string_view (*path_of)(Protocol),
                                     const boost::asio::ip::address& client, Instant now) const {
    const auto hash = tickets::hash_of(token);
    if (!hash) {
        return std::nullopt;
    }
    std::unique_lock lock(shared_->mu);
    auto found = shared_->pending.find(*hash);
    if (found == shared_->pending.end()) {
        return std::nullopt;
    }
    PendingTicket ticket = std::move(found->second);
    // The ticket leaves `pending` before it is judged, which makes a token good for one attempt,
    // even one that fails.
    shared_->pending.erase(found);
    const bool admitted = now < ticket.expires_at && ticket.client_addr == client &&
                          path_of(ticket.protocol) == route_path && !shared_->shutting_down &&
                          !shared_->tunnels.contains(ticket.session);
    if (!admitted) {
        const SessionId session = ticket.session;
        // A refused ticket is held rather than dropped, so its session can still be found by
        // `withdraw`, `end_by` and `take_expired`.
        shared_->held.insert_or_assign(session, std::move(ticket));
        return std::nullopt;
    }
    auto signal = std::make_shared<Signal>(std::optional<EndCause>{});
    // Subscribed before the signal is put in the map. A closer that finds the tunnel thus also
    // finds a receiver to wait for, instead of taking it for finished.
    SignalReceiver receiver = signal->subscribe();
    std::weak_ptr<Signal> own = signal;
    shared_->tunnels.insert_or_assign(ticket.session, std::move(signal));
    // Released before a Tunnel exists, because its destructor locks `mu` itself. The session id is
    // copied next, as the ticket is moved out before the Tunnel is built.
    lock.unlock();
    const SessionId session = ticket.session;
    return Redeemed{std::move(ticket), Tunnel(session, std::move(receiver), std::move(own), *this)};
}

std::optional<PendingTicket> Live::take_refused(std::string_view token,
                                                const boost::asio::ip::address& client) const {
    const auto hash = tickets::hash_of(token);
    if (!hash) {
        return std::nullopt;
    }
    std::lock_guard lock(shared_->mu);
    auto found = shared_->pending.find(*hash);
    // A token from another address leaves the ticket where it was. On a match it goes to the
    // caller and not to the held ones; expiry and route play no part.
    if (found == shared_->pending.end() || found->second.client_addr != client) {
        return std::nullopt;
    }
    PendingTicket ticket = std::move(found->second);
    shared_->pending.erase(found);
    return ticket;
}

std::optional<FilesRelay> Live::files_relay(SessionId session) const {
    std::lock_guard lock(shared_->mu);
    if (shared_->shutting_down) {
        return std::nullopt;
    }
    auto tunnel = shared_->tunnels.find(session);
    if (tunnel == shared_->tunnels.end()) {
        return std::nullopt;
    }
    // The relay subscribes to the tunnel's signal to learn of its end. As a receiver of it, the
    // relay also delays a `Closing` on that tunnel until it is gone.
    SignalReceiver follows = tunnel->second->subscribe();
    const std::uint64_t number = shared_->next_file++;
    auto signal = std::make_shared<Signal>(std::optional<EndCause>{});
    SignalReceiver own = signal->subscribe();
    shared_->files.emplace(number, std::move(signal));
    return FilesRelay(std::move(follows), std::move(own), number, *this);
}

// Tries the tunnel, then held, then pending tickets. A tunnel is only signalled and stays in the
// map until its destructor removes it; a ticket is removed and given to the caller. `monostate`
// means the session is unknown here.
EndBy Live::end_by(SessionId session, const ActingOperator& by) const {
    std::lock_guard lock(shared_->mu);
    if (auto tunnel = shared_->tunnels.find(session); tunnel != shared_->tunnels.end()) {
        signal_once(*tunnel->second, EndCause{EndReason::Operator, by});
        return Closing({tunnel->second});
    }
    if (auto h = shared_->held.find(session); h != shared_->held.end()) {
        PendingTicket out = std::move(h->second);
        shared_->held.erase(h);
        return out;
    }
    for (auto p = shared_->pending.begin(); p != shared_->pending.end(); ++p) {
        if (p->second.session == session) {
            PendingTicket out = std::move(p->second);
            shared_->pending.erase(p);
            return out;
        }
    }
    return std::monostate{};
}

std::pair<Closing, std::vector<PendingTicket>> Live::shut_down() const {
    std::vector<std::shared_ptr<Signal>> tunnels;
    std::vector<std::shared_ptr<Signal>> files;
    std::vector<PendingTicket> unredeemed;
    {
        std::lock_guard lock(shared_->mu);
        // Set under the lock that empties the maps, so nothing can be issued or redeemed after the
        // collection.
        shared_->shutting_down = true;
        for (auto& [id, signal] : shared_->tunnels) {
            tunnels.push_back(signal);
        }
        for (auto& [hash, ticket] : shared_->pending) {
            unredeemed.push_back(std::move(ticket));
        }
        shared_->pending.clear();
        for (auto& [id, ticket] : shared_->held) {
            unredeemed.push_back(std::move(ticket));
        }
        shared_->held.clear();
        for (auto& [n, signal] : shared_->files) {
            files.push_back(signal);
        }
    }
    for (auto& signal : tunnels) {
        signal_once(*signal, EndCause{EndReason::HubShutdown, std::nullopt});
    }
    // File signals get no cause: relays hear of the end through their tunnel. They are added so
    // that `finished` waits for them as well.
    tunnels.insert(tunnels.end(), files.begin(), files.end());
    return {Closing(std::move(tunnels)), std::move(unredeemed)};
}

Live::Published Live::publish_start(const Session& session) const {
    std::lock_guard lock(shared_->mu);
    if (shared_->shutting_down) {
        return Published::ShuttingDown;
    }
    // The start is sent only while the ticket is pending, and under the lock, so a withdrawal or
    // redemption has to wait until it is out.
    for (const auto& [hash, ticket] : shared_->pending) {
        if (ticket.session == session.id) {
            shared_->changes.send(SessionChange{session});
            return Published::Sent;
        }
    }
    return Published::NoLongerPending;
}

void Live::publish_change(SessionChange change) const {
    shared_->changes.send(std::move(change));
}

runtime::BroadcastReceiver<SessionChange> Live::subscribe() const {
    return shared_->changes.subscribe();
}

std::chrono::steady_clock::duration Live::tunnel_end_wait() const {
    return shared_->wait;
}

const trust::sightings::Sightings& Live::sightings() const {
    return shared_->sightings;
}

Tunnel::Tunnel(SessionId session, SignalReceiver receiver, std::weak_ptr<Signal> own, Live live)
    : session_(session),
      receiver_(std::move(receiver)),
      own_(std::move(own)),
      live_(std::move(live)) {}

Tunnel::Tunnel(Tunnel&& other) noexcept
    : session_(other.session_),
      receiver_(std::move(other.receiver_)),
      own_(std::move(other.own_)),
      live_(other.live_) {
    // A moved-from optional still holds a value. Without the reset, the old object's destructor
    // would remove the entry of the tunnel that moved on.
    other.receiver_.reset();
}

Tunnel::~Tunnel() {
    if (!receiver_) {
        return;
    }
    {
        std::lock_guard lock(live_.shared_->mu);
        auto entry = live_.shared_->tunnels.find(session_);
        // Comparing both ways tests for the same signal, even once it has expired, so an entry
        // that belongs to another tunnel of the session is not removed.
        if (entry != live_.shared_->tunnels.end() && !own_.owner_before(entry->second) &&
            !entry->second.owner_before(own_)) {
            live_.shared_->tunnels.erase(entry);
        }
    }
    // Last, so whoever waits for the receivers to go finds the map entry already removed.
    receiver_.reset();
}

asio::awaitable<EndCause> Tunnel::ended() {
    auto has_cause = [](const std::optional<EndCause>& v) { return v.has_value(); };
    auto got = co_await receiver_->wait_for(has_cause);
    // When the wait ends without a cause, the tunnel reports a hub shutdown, so its owner always
    // gets a reason.
    if (!got || !*got) {
        co_return EndCause{EndReason::HubShutdown, std::nullopt};
    }
    co_return std::move(**got);
}

std::optional<EndCause> Tunnel::signalled() const {
    // Empty both for a tunnel that still runs and for one that was moved from.
    if (!receiver_) {
        return std::nullopt;
    }
    return receiver_->borrow();
}

FilesRelay::FilesRelay(SignalReceiver tunnel, SignalReceiver own, std::uint64_t number, Live live)
    : tunnel_(std::move(tunnel)), own_(std::move(own)), number_(number), live_(std::move(live)) {}

FilesRelay::FilesRelay(FilesRelay&& other) noexcept
    : tunnel_(std::move(other.tunnel_)),
      own_(std::move(other.own_)),
      number_(other.number_),
      live_(other.live_) {
    // Emptied so that only the new object removes the map entry and counts as a receiver.
    other.tunnel_.reset();
    other.own_.reset();
}

FilesRelay::~FilesRelay() {
    if (!own_) {
        return;
    }
    {
        std::lock_guard lock(live_.shared_->mu);
        // The entry goes first, then both receivers, which releases waiters on the tunnel's signal
        // and on the relay's own.
        live_.shared_->files.erase(number_);
    }
    tunnel_.reset();
    own_.reset();
}

}  // namespace hub::fleet::sessions::live
