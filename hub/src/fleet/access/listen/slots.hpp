#pragma once

// Connection slots: how many connections are open in all and per client
// address, and how many TLS handshakes run at once per address. A `Slot` is
// one unit of a pool; dropping it gives the unit back. A connection that is
// not in the middle of a signed-in request offers its slot, and when every
// slot is held one offer goes to the newest connection: a signed-out one
// before any signed-in one, of the address that offers the most slots, the
// oldest of that address's.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace hub::fleet::access::listen {

namespace asio = boost::asio;

// The fixed limits of the serving path; not settings.
struct ServingLimits {
    std::size_t connections = 1024;                // total of every slot pool
    std::size_t per_client = 64;                   // per address, TCP and link pools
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

// Why a pool gave no slot.
enum class Refusal {
    Full,     // every slot is held, and none is offered
    Address,  // the address holds as many as one address may
};

// What a pool counts a client address as: the whole address, or (for the
// listener's pools) an IPv6 address by its /64, see bind::counted.
enum class Counting {
    Address,
    Network,
};

// Who offers: a connection nobody has signed in on gives its slot before
// any connection that has had a signed-in request.
enum class Standing {
    SignedOut,
    SignedIn,
};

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

  private:
    friend class Slot;
    Offer(std::shared_ptr<Slots> pool, std::uint64_t order)
        : pool_(std::move(pool)), order_(order) {}
    void withdraw() noexcept;

    std::shared_ptr<Slots> pool_;
    std::uint64_t order_ = 0;
};

class Slot {
  public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    const asio::ip::address& address() const { return address_; }

    // Offers this slot to newer connections until the offer is dropped
    // (see Slots::take), replacing an offer it made before. `give_up`
    // runs, once and on the taker's thread, when a newer connection took
    // the slot; the connection holding it is then to end. An empty offer
    // when the slot went to a newer connection already. Called by the
    // slot's own connection.
    Offer offer(std::function<void()> give_up, Standing standing = Standing::SignedOut);

  private:
    friend class Slots;
    Slot(std::shared_ptr<Slots> pool, asio::ip::address address, std::uint64_t id)
        : pool_(std::move(pool)), address_(std::move(address)), id_(id) {}
    void release() noexcept;

    std::shared_ptr<Slots> pool_;
    asio::ip::address address_;
    std::uint64_t id_ = 0;
    std::uint64_t offered_ = 0;  // the order of its last offer; 0 for none
};

class Slots : public std::enable_shared_from_this<Slots> {
  public:
    static std::shared_ptr<Slots> make(std::size_t total, std::size_t per_address,
                                       Counting counting = Counting::Address);

    // A slot for `address` (canonical form), or why there is none: the
    // address holds its limit, or every slot is held and none is offered.
    // When every slot is held, an offered slot goes to this one: a
    // signed-out offer before a signed-in one; among those, one of the
    // address with the most such offers, its oldest (and between addresses
    // with as many, the oldest offer). What an address keeps (its
    // signed-in requests and sockets) does not count against it: a person
    // whose own address offers only the connection they are opening never
    // gives way while a crowd's address offers more, however thinly the
    // crowd spreads over addresses. From then on the slot counts for
    // `address` and no longer for the connection that offered it, whose
    // `give_up` runs on this thread once the pool's lock is let go. Never
    // waits.
    std::expected<Slot, Refusal> take(const asio::ip::address& address);

    std::size_t in_use() const;
    std::size_t held_by(const asio::ip::address& address) const;
    std::size_t addresses() const;
    std::size_t offered() const;
    // Slots whose count went to a newer connection and whose own
    // connection has yet to let them go.
    std::size_t given_up() const;

  private:
    friend class Slot;
    friend class Offer;
    Slots(std::size_t total, std::size_t per_address, Counting counting)
        : total_(total), per_address_(per_address), counting_(counting) {}
    asio::ip::address key_of(const asio::ip::address& address) const;

    struct Hash {
        std::size_t operator()(const asio::ip::address& a) const noexcept;
        std::size_t key;
    };
    // What one address holds: its slots, and its standing offers of each
    // standing, oldest first.
    struct Holder {
        std::size_t slots = 0;
        std::set<std::uint64_t> offers[2];
    };
    using Holders = std::unordered_map<asio::ip::address, Holder, Hash>;
    // An address with offers of one standing, as it comes to give one: the
    // most such offers first, then the oldest offer.
    struct Rank {
        std::size_t offers;
        std::uint64_t oldest;
        asio::ip::address address;
        bool operator<(const Rank& other) const {
            if (offers != other.offers) {
                return offers > other.offers;
            }
            return oldest < other.oldest;
        }
    };
    struct Offered {
        std::uint64_t slot;
        asio::ip::address address;
        Standing standing;
        std::function<void()> give_up;
    };

    void give_back(const asio::ip::address& address, std::uint64_t id,
                   std::uint64_t offered) noexcept;
    // The offer's order (replacing the slot's `earlier` one); 0 when the
    // slot was given up already.
    std::uint64_t offer(const asio::ip::address& address, std::uint64_t id, std::uint64_t earlier,
                        Standing standing, std::function<void()> give_up);
    void withdraw(std::uint64_t order) noexcept;

    // Under the lock. What an address's ranks are made of: for each
    // standing, how many offers and the oldest (0 for none).
    struct Ranked {
        std::size_t offers[2] = {0, 0};
        std::uint64_t oldest[2] = {0, 0};
    };
    static Ranked ranked(const Holder& holder) noexcept;
    // Moves the address's ranks from what they were made of `before` to
    // what `holder` holds now.
    void rerank(const asio::ip::address& address, const Ranked& before, const Holder& holder);
    // Ends a standing offer; its give_up.
    std::function<void()> end_offer(std::map<std::uint64_t, Offered>::iterator offered) noexcept;
    // One slot fewer for the address.
    void drop(const asio::ip::address& address) noexcept;

    const std::size_t total_;
    const std::size_t per_address_;
    const Counting counting_;
    mutable std::mutex mutex_;
    std::size_t in_use_ = 0;
    Holders held_{0, Hash{0}};
    std::uint64_t next_ = 0;  // the last id of a slot or order of an offer
    // The standing offers, by order.
    std::map<std::uint64_t, Offered> offers_;
    // For each standing, the addresses with such offers, in the order they
    // give them.
    std::set<Rank> ranks_[2];
    // The slots whose count went to a newer connection while they still
    // live: their release gives nothing back.
    std::unordered_set<std::uint64_t> given_up_;
};

}  // namespace slots
}  // namespace hub::fleet::access::listen
