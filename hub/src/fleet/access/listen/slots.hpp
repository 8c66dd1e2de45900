#pragma once

// Connection slots: how many connections are open in all and per client
// address, and how many TLS handshakes run at once per address. A `Slot` is
// one unit of a pool; dropping it gives the unit back.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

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

class Slot {
  public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    const asio::ip::address& address() const { return address_; }

  private:
    friend class Slots;
    Slot(std::shared_ptr<Slots> pool, asio::ip::address address)
        : pool_(std::move(pool)), address_(std::move(address)) {}
    void release() noexcept;

    std::shared_ptr<Slots> pool_;
    asio::ip::address address_;
};

class Slots : public std::enable_shared_from_this<Slots> {
  public:
    static std::shared_ptr<Slots> make(std::size_t total, std::size_t per_address);

    // A slot for `address` (canonical form), or none when the pool is full
    // in total or for that address. Never waits.
    std::optional<Slot> take(const asio::ip::address& address);

    std::size_t in_use() const;
    std::size_t held_by(const asio::ip::address& address) const;
    std::size_t addresses() const;

  private:
    friend class Slot;
    Slots(std::size_t total, std::size_t per_address) : total_(total), per_address_(per_address) {}
    void give_back(const asio::ip::address& address) noexcept;

    struct Hash {
        std::size_t operator()(const asio::ip::address& a) const noexcept;
        std::size_t key;
    };

    const std::size_t total_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::size_t in_use_ = 0;
    std::unordered_map<asio::ip::address, std::size_t, Hash> held_{0, Hash{0}};
};

}  // namespace slots
}  // namespace hub::fleet::access::listen
