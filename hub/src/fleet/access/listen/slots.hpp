#pragma once

// Connection slots: how many connections are open in all, per client
// address and per credential, and how many TLS handshakes run at once per
// address. A `Slot` is one unit of a pool; dropping it gives the unit back.
// A connection that is not in the middle of a signed-in request offers its
// slot, and when every slot is held the offer that gives way to the newest
// connection is the oldest of the first of these that has one: signed-out
// offers made while their address held more connections than a browser
// opens at once, other signed-out offers of addresses nobody signed in
// from lately, then those of them that gave a whole request being answered
// (or a whole TLS ClientHello) rather than less, at most half the pool,
// signed-out offers of addresses somebody did, offers of connections
// signed in with fewer rights than the operator's, and the operator's own.
// Those ranks are read only when a slot must be chosen: until a pool is
// full, a signed-out connection offers and withdraws without its lock.

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fleet/access/listen/adaptive_mutex.hpp"
#include "http/caller.hpp"

namespace hub::fleet::access::listen {

namespace asio = boost::asio;

// The fixed limits of the serving path; not settings.
struct ServingLimits {
    std::size_t connections = 1024;                // total of every slot pool
    std::size_t per_client = 64;                   // per address (and credential), TCP and link
    std::size_t handshakes_per_client = 8;         // per address, TLS handshakes in progress
    std::chrono::milliseconds handshake{5000};     // TLS handshake; a link stream's header
    std::chrono::milliseconds header_read{10000};  // a complete request head
    std::chrono::milliseconds body{30000};         // the whole body, from the head's arrival
    std::chrono::milliseconds response{60000};     // the routes' answer, else 503
    std::chrono::milliseconds write_stall{30000};  // one blocked write, flush or shutdown
};

inline constexpr ServingLimits serving_limits{};

namespace slots {

class Slots;

// One slot's standing offer, as its connection makes it and the pool reads
// it: written without the pool's lock while the pool is not full (see
// Slots). On a cache line of its own, so that connections on other lanes
// never share it.
struct alignas(64) Word {
    std::atomic<std::uint64_t> value{0};
    // The connection's socket, when it said which (see Slot::shows).
    std::atomic<int> socket{-1};
};

// How long an address counts as one a request was signed in from: a
// person's next page load within it outlasts any crowd of strangers.
inline constexpr std::chrono::minutes signed_in_lately{5};
// How long a new connection of an address signed in from lately ranks as
// the address's before it showed what a person's client sends as it
// connects (its whole request, or its whole TLS ClientHello): time enough
// for a person's first bytes to come and be read. One that showed nothing
// by then ranks as a stranger's, whatever its address earned.
inline constexpr std::chrono::milliseconds shown_within{250};
// The addresses a pool remembers as signed in from lately, at most; past
// that, a new one is remembered once an old one's time is up.
inline constexpr std::size_t signers_kept = 4096;

// The connections a browser opens at once for a page, at most: a
// signed-out offer made while its address holds more than this many slots
// is a crowd's, and gives way before any other signed-out one, so a
// person's first page load outlasts a crowd gathered on a few addresses
// however fast it comes back. A crowd spread thinner meets the oldest-first
// rule alone.
inline constexpr std::size_t browser_burst = 8;

// Why a pool gave no slot.
enum class Refusal {
    Full,     // every slot is held, and none is offered
    Address,  // the address holds as many as one address may
    Closing,  // as many given up are still open as the pool has slots; room comes as they close
};

// What a pool counts a client address as: the whole address, or (for the
// listener's pools) an IPv6 address by its /64, see bind::counted.
enum class Counting {
    Address,
    Network,
};

// Who offers: a connection nobody has signed in on, one of those that gave
// a whole request now being answered or a whole TLS ClientHello (more than
// nothing, half a head or half a hello), or one that has had a signed-in
// request (then by the rights of its credential).
enum class Standing {
    SignedOut,
    Heard,
    SignedIn,
};

using Clock = std::chrono::steady_clock;
// Where a pool reads the time; tests give their own.
using Now = Clock::time_point (*)();

// A slot offered to newer connections; dropping it withdraws the offer.
class Offer {
  public:
    Offer() = default;
    Offer(Offer&& other) noexcept;
    Offer& operator=(Offer&& other) noexcept;
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    ~Offer();

    // False for no offer: none was asked for, or the slot had gone to a
    // newer connection already.
    explicit operator bool() const noexcept { return pool_ != nullptr; }

    // Forgets an offer the pool has ended itself (see Slot::keep), without
    // asking the pool again.
    void forget() noexcept { pool_.reset(); }

  private:
    friend class Slot;
    Offer(std::shared_ptr<Slots> pool, std::uint32_t index, Word* word, std::uint64_t order)
        : pool_(std::move(pool)), index_(index), word_(word), order_(order) {}
    void withdraw() noexcept;

    std::shared_ptr<Slots> pool_;
    std::uint32_t index_ = 0;
    Word* word_ = nullptr;
    std::uint64_t order_ = 0;
};

class Slot {
  public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    // The address the slot counts for (an IPv6 address's /64 in a pool
    // that counts by network).
    const asio::ip::address& address() const { return address_; }

    // Offers this slot to newer connections until the offer is dropped
    // (see Slots::take), replacing an offer it made before. `give_up`
    // runs, once and on the taker's thread, when a newer connection took
    // the slot; the connection holding it is then to end. An empty
    // `give_up` keeps the one given before. An empty offer when the slot
    // went to a newer connection already. Called by the slot's own
    // connection.
    // In a pool that counts stalls, `stalls` (when not zero, and shorter)
    // says how long this offer stands before it counts as stalled, in
    // place of the pool's time.
    Offer offer(std::function<void()> give_up, Standing standing = Standing::SignedOut,
                std::chrono::milliseconds stalls = {});

    // The connection's request is signed in with `credential`: its offer
    // ends (the caller forgets its Offer), the slot counts for the
    // credential until it goes or another credential signs in on it, and
    // its address counts as signed in from lately (unless the credential
    // has fewer rights than the operator's). Crowded, with nothing
    // changed, when the credential holds as many slots as one may;
    // Reserved, with nothing changed, when the credential has fewer rights
    // than the operator's and credentials of its kind (its Share) hold
    // their kind's share of the pool in connections that offer none (their
    // signed-in sockets and requests): a third of half the pool each, so
    // that one kind never refuses another and the other half is kept for
    // the operator's. A slot
    // that went to a newer connection before the request was known to be
    // signed in is counted again, an offer giving way for it; Gone when
    // none is offered, and the connection is to end. One acquisition of
    // the pool's lock.
    http::Keeping keep(const http::Credential& credential);

    // The connection's socket is `fd`: at a full address, a newcomer does
    // not take the place of one whose bytes wait in its socket unread (a
    // person's client sends its request as it connects; the hub may not
    // have read it yet). Called by the slot's own connection before it
    // offers.
    void shows(int fd) noexcept;

    // The connection's socket is closed: a slot that went to a newer
    // connection stops counting among those given up at once, though the
    // connection's work may still be ending, and can no longer be counted
    // again (keep then answers Gone). Nothing for a slot that still counts.
    void closed();

  private:
    friend class Slots;
    Slot(std::shared_ptr<Slots> pool, asio::ip::address address, std::uint32_t index, Word* word)
        : pool_(std::move(pool)), address_(std::move(address)), index_(index), word_(word) {}
    void release() noexcept;

    std::shared_ptr<Slots> pool_;
    asio::ip::address address_;
    std::uint32_t index_ = 0;
    Word* word_ = nullptr;
};

class Slots : public std::enable_shared_from_this<Slots> {
  public:
    struct Options {
        Counting counting = Counting::Address;
        // Whose record of addresses signed in from lately ranks this pool's
        // offers, when not its own (the handshake pool reads the TCP
        // pool's).
        std::shared_ptr<Slots> signers;
        // When the address holds as many as one address may, a newcomer of
        // the address takes the place of the one of them that gave least
        // (see take), instead of being refused while any of them could.
        bool displaces = false;
        // Not zero: how long an offer stands before it counts as stalled.
        // A newcomer that showed more than a stalled connection gives
        // (see take_from_stalled) may then take its place past the
        // address's limit. Every offer of such a pool takes the lock.
        std::chrono::milliseconds stalled{0};
        // Told, outside the lock, the first time a credential holds as many
        // slots as one may.
        std::function<void(const http::Credential&)> crowded;
        // Told, outside the lock, when a credential with fewer rights than
        // the operator's is refused as credentials of its kind hold as many
        // slots as their kind may (see Slot::keep): the first time, and
        // again once the kind held at most half its share since.
        std::function<void(const http::Credential&)> reserved;
        Now now = &Clock::now;
    };

    static std::shared_ptr<Slots> make(std::size_t total, std::size_t per_address,
                                       Counting counting = Counting::Address);
    static std::shared_ptr<Slots> make(std::size_t total, std::size_t per_address, Options options);

    // A slot for `address`, or why there is none: the address holds its
    // limit, or every slot is held and none is offered (or, Closing, as many slots
    // given up still have their sockets open as the pool has slots: a crowd
    // that came back faster than the hub closes what gave way would
    // otherwise open files past what the table was sized for, two for each
    // slot of this pool, and accepts would fail for everyone; an address
    // signed in from lately is not refused so). When every slot is
    // held, an offered slot goes to this one, the oldest offer of the
    // first rank that has one (see the top of this file): a connection
    // just opened is the last of its rank to go, and a stranger's crowd,
    // however it spreads over addresses, reaches a person who signed in
    // lately only once it has no offer of its own left. In a pool that
    // displaces, an address that holds its limit is refused only when none
    // of its own slots is offered but by connections being answered: a
    // newcomer takes the place of the address's oldest offer made as signed
    // out (nothing whole sent yet, between requests, or an answer left
    // unread), else of one between signed-in requests, those of
    // credentials with fewer rights than the operator's first. A person's
    // client sends its request as it connects and reads its answers, so
    // whoever shares its address (a NAT, a /64) and sends nothing, or stops
    // reading, holds none of the places it needs. From then on the
    // slot counts for `address` and no longer for the connection that
    // offered it, whose `give_up` runs on this thread once the pool's lock
    // is let go. Never waits.
    std::expected<Slot, Refusal> take(const asio::ip::address& address);

    // As take, and past the address's limit (in a pool that counts stalls)
    // the place of the address's offer that has stood longest, once it has
    // stood `stalled`: of those offered as signed out (a TLS handshake whose
    // ClientHello never came whole) before those offered as heard (one
    // whose handshake has not ended since its ClientHello came). For a
    // newcomer that showed what a stalled one did not: a person's client
    // goes on at once, a stalled crowd never does, so whoever stalls at an
    // address the person shares gives way to them.
    std::expected<Slot, Refusal> take_from_stalled(const asio::ip::address& address);
    // When the address's oldest offer will have stood `stalled`; nothing
    // when it offers none.
    std::optional<Clock::time_point> stalls_at(const asio::ip::address& address) const;

    // A request was signed in from `address` within signed_in_lately.
    bool lately(const asio::ip::address& address) const;

    std::size_t in_use() const;
    std::size_t held_by(const asio::ip::address& address) const;
    std::size_t held_as(const http::Credential& credential) const;
    // Slots of credentials with fewer rights than the operator's that are
    // not offered: of every kind, or of one.
    std::size_t held_limited() const;
    std::size_t held_limited(http::Share share) const;
    std::size_t addresses() const;
    std::size_t offered() const;
    // Of those, the ones offered as `standing`.
    std::size_t offered(Standing standing) const;
    // Slots whose count went to a newer connection and whose socket is
    // still open.
    std::size_t given_up() const;

  private:
    friend class Slot;
    friend class Offer;
    Slots(std::size_t total, std::size_t per_address, Options options);

    using Key = decltype(http::Credential::id);
    static constexpr std::uint32_t none = ~std::uint32_t{0};
    // What an address holds: its count, and its slots, a list through
    // their entries.
    struct Held {
        std::size_t count = 0;
        std::uint32_t first = none;
    };
    struct Hash {
        std::size_t operator()(const asio::ip::address& a) const noexcept;
        std::size_t operator()(const Key& k) const noexcept;
        std::size_t key;
    };
    // The ranks, in the order they give way.
    enum Rank : int { Crowded, Stranger, Heard, Lately, Limited, Operator, Ranks };
    using Ordered = std::set<std::pair<std::uint64_t, std::uint32_t>>;  // (order, entry)
    // One live slot.
    struct Entry {
        asio::ip::address address;
        // Its standing offer's order while the pool ranks (see ranking_),
        // and for a slot of a credential; 0 for none.
        std::uint64_t order = 0;
        int rank = Stranger;
        // Its neighbours in its address's list, while it counts there.
        std::uint32_t before = none;
        std::uint32_t after = none;
        bool given_up = false;  // its count went to a newer connection
        bool closed = false;    // its socket is closed
        bool credited = false;  // counts for `credential`
        bool limited = false;
        http::Share share = http::Share::ReadOnly;  // of a limited credential
        bool kept_limited = false;                  // counted in limited_kept_
        Key credential{};
        // When its standing offer was made, in a pool that counts stalls,
        // and how long it stands before it counts as stalled.
        Clock::time_point since{};
        Clock::duration stalls{};
        // When its connection came.
        Clock::time_point came{};
        std::shared_ptr<const std::function<void()>> give_up;
        // What it offers, the truth of it whether the pool ranks or not;
        // kept with the entry when it is used again, where its slot and
        // offers find it.
        std::unique_ptr<Word> word;
    };

    asio::ip::address key_of(const asio::ip::address& address) const;
    std::expected<Slot, Refusal> take(const asio::ip::address& address, bool from_stalled);

    // Under the lock.
    bool lately_locked(const asio::ip::address& address, Clock::time_point now) const;
    void remember_signer(const asio::ip::address& address, Clock::time_point now);
    void rank(std::uint32_t index, int rank, std::uint64_t order);
    void unrank(std::uint32_t index) noexcept;
    // Where an offer ranks, made now.
    int rank_of(const Entry& entry, Standing standing, bool lately, Clock::time_point now) const;
    // Past `room` offers ranked Heard, the oldest rank as strangers'.
    void bound_heard(std::size_t room);
    // Ranks every standing offer, read from the entries' words, and keeps
    // the ranks from then on; stops it.
    void start_ranking();
    void stop_ranking() noexcept;
    // The address's offer that stalled longest (see take_from_stalled);
    // false for none.
    bool stalled_offer(const asio::ip::address& address, Clock::time_point now,
                       std::uint32_t& index) const noexcept;
    // The address's offer that gave least (see take), claimed for a
    // newcomer; false for none.
    bool least_giving(const asio::ip::address& address, std::uint32_t& index) noexcept;
    // The oldest offer of the first rank that has one; false for none.
    bool first_offer(std::uint32_t& index) const noexcept;
    // The entry's count goes to whoever asked; its give_up, to run once
    // the lock is let go.
    std::shared_ptr<const std::function<void()>> give_way(std::uint32_t index) noexcept;
    void credit(Entry& entry, const http::Credential& credential);
    // Counts the entry among what limited credentials hold that offers
    // nothing, or no longer.
    void recount(Entry& entry) noexcept;
    // Credentials of the kind hold their kind's share.
    bool full_share(http::Share share) const noexcept;
    void uncredit(Entry& entry) noexcept;
    // The entry counts for its address, or no longer.
    void count_in(std::uint32_t index);
    void drop(std::uint32_t index) noexcept;

    std::uint64_t offer(std::uint32_t index, Word& word, Standing standing,
                        std::function<void()> give_up, bool lately,
                        std::chrono::milliseconds stalls);
    void withdraw(std::uint32_t index, Word& word, std::uint64_t order) noexcept;
    http::Keeping keep(std::uint32_t index, const http::Credential& credential);
    void closed(std::uint32_t index) noexcept;
    void give_back(std::uint32_t index) noexcept;

    const std::size_t total_;
    const std::size_t per_address_;
    const Options options_;
    mutable AdaptiveMutex mutex_;
    std::size_t in_use_ = 0;
    std::size_t given_up_ = 0;
    // What credentials with fewer rights hold that offers nothing, by
    // kind, and the bound of each kind: a third of half the pool.
    std::array<std::size_t, http::shares> limited_kept_{};
    const std::size_t share_bound_;
    // Offers ranked Heard, at most: past it the oldest of them ranks a
    // stranger's (keeping its age), so that a crowd of whole requests
    // whose answers it never reads cannot hold the table in their stead.
    const std::size_t heard_bound_;
    // Whether the log was told that a kind holds its share, since the kind
    // last held at most half of it.
    std::array<bool, http::shares> told_reserved_{};
    // Whether the ranks below are kept: from the first time a slot must be
    // chosen (the pool is full) until the pool is at most three quarters
    // full again. Until then an offer is its entry's word alone, written
    // by the connection without the lock (the signed-out requests of every
    // lane would otherwise meet on it), and the ranks are made from the
    // words when they are needed. Read without the lock; written under it.
    alignas(64) std::atomic<bool> ranking_{false};
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> free_;
    std::unordered_map<asio::ip::address, Held, Hash> held_{0, Hash{0}};
    std::unordered_map<Key, std::size_t, Hash> credited_{0, Hash{0}};
    std::unordered_set<Key, Hash> told_{0, Hash{0}};
    std::unordered_map<asio::ip::address, Clock::time_point, Hash> signers_{0, Hash{0}};
    Clock::time_point next_sweep_{};
    Ordered ranks_[Ranks];
    // Nodes of ended offers, for the next offers: an offer allocates
    // nothing once the pool has seen as many at once.
    std::vector<Ordered::node_type> spare_;
};

}  // namespace slots
}  // namespace hub::fleet::access::listen
