#pragma once

// Connection slots: how many connections are open in all and per client
// address, and how many TLS handshakes run at once per address. A `Slot` is
// one unit of a pool; dropping it gives the unit back. A connection whose
// client has yet to show who it is offers its slot, and when every slot is
// held the offer made longest ago goes to the newest connection.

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

// A slot offered to newer connections; dropping it withdraws the offer.
class Offer {
  public:
    Offer() = default;
    Offer(Offer&& other) noexcept;
    Offer& operator=(Offer&& other) noexcept;
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    ~Offer();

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
    // (see Slots::take). `give_up` runs, once and on the taker's thread,
    // when a newer connection took the slot; the connection holding it is
    // then to end at once. Called by the slot's own connection.
    Offer offer(std::function<void()> give_up);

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
    static std::shared_ptr<Slots> make(std::size_t total, std::size_t per_address);

    // A slot for `address` (canonical form), or why there is none: the
    // address holds its limit, or every slot is held and none is offered.
    // When every slot is held, the slot offered longest ago goes to this
    // one: from then on it counts for `address` and no longer for the
    // connection that offered it, whose `give_up` runs on this thread once
    // the pool's lock is let go. Never waits.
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
    Slots(std::size_t total, std::size_t per_address) : total_(total), per_address_(per_address) {}
    void give_back(const asio::ip::address& address, std::uint64_t id,
                   std::uint64_t offered) noexcept;
    // The offer's order (replacing the slot's `earlier` one); 0 when the
    // slot was given up already.
    std::uint64_t offer(const asio::ip::address& address, std::uint64_t id, std::uint64_t earlier,
                        std::function<void()> give_up);
    void withdraw(std::uint64_t order) noexcept;
    void drop(const asio::ip::address& address) noexcept;  // under the lock

    struct Hash {
        std::size_t operator()(const asio::ip::address& a) const noexcept;
        std::size_t key;
    };

    const std::size_t total_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::size_t in_use_ = 0;
    std::unordered_map<asio::ip::address, std::size_t, Hash> held_{0, Hash{0}};
    struct Offered {
        std::uint64_t slot;
        asio::ip::address address;
        std::function<void()> give_up;
    };
    std::uint64_t next_ = 0;  // the last id of a slot or order of an offer
    // The standing offers, oldest first.
    std::map<std::uint64_t, Offered> offers_;
    // The slots whose count went to a newer connection while they still
    // live: their release gives nothing back.
    std::unordered_set<std::uint64_t> given_up_;
};

}  // namespace slots
}  // namespace hub::fleet::access::listen
