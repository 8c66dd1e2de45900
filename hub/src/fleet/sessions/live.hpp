#pragma once

// The live-session registry: one per hub, shared by the resolvers, the
// relay routes and the stop. Behind one mutex it holds the tickets that can
// still be redeemed (by hash), the tickets that no longer can but whose rows
// are open (by session), the end signals of running tunnels and file relays,
// and whether the hub is stopping; beside them the broadcast of session
// changes, the wait for tunnels to end, and shared copies of the address
// policy, the trust sightings and the file tickets.
//
// The lock is never held across database work or a wait: operations take
// tickets out, and whoever took them owns them until their rows have ended
// or gives them back with `restore`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fleet/events/actor.hpp"
#include "fleet/sessions/model.hpp"
#include "fleet/sessions/tickets.hpp"
#include "fleet/targets/targets.hpp"
#include "fleet/trust/sightings.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

namespace hub::fleet::sessions::live {

namespace asio = boost::asio;
using tickets::TicketHash;

inline constexpr std::size_t kMaxUnredeemed = 128;
inline constexpr std::size_t kChangeRoom = 256;
inline constexpr std::chrono::seconds kTunnelEndWait{5};

// The client's display as session start checked it.
struct Display {
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
    std::uint32_t dpi = 96;
    std::optional<std::string> timezone;
};

// Everything a relay needs to open the session.
struct PendingTicket {
    events::Operator op;
    SessionId session;
    DeviceId device;
    Protocol protocol = Protocol::Ssh;
    boost::asio::ip::address client_addr;
    Instant expires_at;
    Display display;
    bool wake_sent = false;
};

// Who did an act, when and from where.
struct ActingOperator {
    events::Operator op;
    Instant at;
    boost::asio::ip::address client_addr;
};

// Why a running tunnel must stop; an actor only when an operator ended it.
struct EndCause {
    EndReason reason = EndReason::HubShutdown;
    std::optional<ActingOperator> actor;
};

using Signal = runtime::WatchSender<std::optional<EndCause>>;
using SignalReceiver = runtime::WatchReceiver<std::optional<EndCause>>;

// Finishes once every receiver of every listed signal has gone.
class Closing {
  public:
    Closing() = default;
    explicit Closing(std::vector<std::shared_ptr<Signal>> senders) : senders_(std::move(senders)) {}

    asio::awaitable<void> finished() const;
    std::size_t size() const { return senders_.size(); }

  private:
    std::vector<std::shared_ptr<Signal>> senders_;
};

// The store of file-transfer tickets the registry carries for the file
// routes, made on first use with the type those routes give.
class FilesSlot {
  public:
    template <class T>
    std::shared_ptr<T> get() {
        std::lock_guard lock(mu_);
        if (!held_) {
            held_ = std::make_shared<T>();
        }
        return std::static_pointer_cast<T>(held_);
    }

  private:
    std::mutex mu_;
    std::shared_ptr<void> held_;
};

struct Shared;
class Tunnel;
class FilesRelay;
struct Redeemed;

// What `end_by` found: a running tunnel (signalled), an unredeemed ticket
// (taken out), or nothing.
using EndBy = std::variant<std::monostate, Closing, PendingTicket>;

// A cheaply copied handle; every copy reaches the same registry.
class Live {
  public:
    // An empty registry whose tunnels get 5 seconds to end.
    Live();
    static Live with_tunnel_end_wait(std::chrono::steady_clock::duration wait);
    // The same registry reading `policy` in place of the one it had.
    Live denying(targets::AddressPolicy policy) const;

    bool is_full() const;
    bool is_shutting_down() const;
    bool has_tunnel(SessionId session) const;

    // Files a pending ticket; false (nothing kept) while shutting down or
    // when 128 tickets are pending or held.
    bool issue(TicketHash hash, PendingTicket ticket) const;
    // The session's unredeemed ticket, held first, else pending.
    std::optional<PendingTicket> withdraw(SessionId session) const;
    // Every pending and held ticket whose expiry is at or before `now`.
    std::vector<PendingTicket> take_expired(Instant now) const;
    // Back as held tickets, replacing a held ticket of the same session.
    void restore(std::vector<PendingTicket> tickets) const;

    // The pending ticket of `token` with a tunnel registered for it, when it
    // is unexpired, for this client and route, the hub is not stopping and
    // the session has no tunnel yet. Any presentation spends a pending
    // ticket: a refused one is held until its row ends.
    std::optional<Redeemed> redeem(std::string_view token, std::string_view route_path,
                                   std::string_view (*path_of)(Protocol),
                                   const boost::asio::ip::address& client, Instant now) const;
    // The pending ticket of `token` taken out, when it was issued to
    // `client`: its upgrade was refused before it could be redeemed.
    std::optional<PendingTicket> take_refused(std::string_view token,
                                              const boost::asio::ip::address& client) const;
    // A relay following the tunnel of a running session; none while
    // stopping or without a tunnel.
    std::optional<FilesRelay> files_relay(SessionId session) const;

    EndBy end_by(SessionId session, const ActingOperator& by) const;
    // Closes the registry for good: every unredeemed ticket out, every
    // tunnel told "hub_shutdown", and a Closing over tunnels and file relays.
    std::pair<Closing, std::vector<PendingTicket>> shut_down() const;

    // Sends the start only while its ticket is pending and the registry is
    // open, under the lock, so that no end of the session goes out first.
    enum class Published { Sent, NoLongerPending, ShuttingDown };
    Published publish_start(const Session& session) const;
    void publish_change(SessionChange change) const;
    runtime::BroadcastReceiver<SessionChange> subscribe() const;

    std::chrono::steady_clock::duration tunnel_end_wait() const;
    const targets::AddressPolicy& policy() const { return *policy_; }
    const trust::sightings::Sightings& sightings() const;
    template <class T>
    std::shared_ptr<T> files_tickets() const {
        return files_->template get<T>();
    }

  private:
    friend class Tunnel;
    friend class FilesRelay;
    explicit Live(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const targets::AddressPolicy> policy_;
    std::shared_ptr<FilesSlot> files_;
};

// Held by the relay task of one redeemed session.
class Tunnel {
  public:
    Tunnel(SessionId session, SignalReceiver receiver, std::weak_ptr<Signal> own, Live live);
    Tunnel(Tunnel&& other) noexcept;
    Tunnel& operator=(Tunnel&&) = delete;
    Tunnel(const Tunnel&) = delete;
    ~Tunnel();

    SessionId session() const { return session_; }
    // Waits for the cause; "hub_shutdown" when the signal can no longer
    // change before one was given.
    asio::awaitable<EndCause> ended();
    // The cause given so far, without waiting.
    std::optional<EndCause> signalled() const;
    const Live& live() const { return live_; }

  private:
    SessionId session_;
    std::optional<SignalReceiver> receiver_;
    std::weak_ptr<Signal> own_;
    Live live_;
};

struct Redeemed {
    Redeemed(PendingTicket t, Tunnel tun) : ticket(std::move(t)), tunnel(std::move(tun)) {}
    Redeemed(Redeemed&& o) noexcept : ticket(std::move(o.ticket)), tunnel(std::move(o.tunnel)) {}
    Redeemed& operator=(Redeemed&&) = delete;

    PendingTicket ticket;
    Tunnel tunnel;
};

// Held by one file relay task.
class FilesRelay {
  public:
    FilesRelay(SignalReceiver tunnel, SignalReceiver own, std::uint64_t number, Live live);
    FilesRelay(FilesRelay&& other) noexcept;
    FilesRelay& operator=(FilesRelay&&) = delete;
    ~FilesRelay();

    SignalReceiver& tunnel_signal() { return *tunnel_; }
    std::uint64_t number() const { return number_; }

  private:
    std::optional<SignalReceiver> tunnel_;
    std::optional<SignalReceiver> own_;
    std::uint64_t number_ = 0;
    Live live_;
};

}  // namespace hub::fleet::sessions::live
