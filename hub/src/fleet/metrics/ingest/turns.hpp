#pragma once

// The bounds on agent requests in flight: two per client address before the
// token is admitted, one per device after, and four hub-wide permits for
// database work, waited for at most two seconds in arrival order. A turn or
// a permit is a guard given back on every way out of a request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ids.hpp"
#include "runtime/semaphore.hpp"

namespace hub::fleet::metrics::ingest {

using ids::DeviceId;
using Address = boost::asio::ip::address;

namespace detail {

// Counts per key, an entry only while its count is at least one. The mutex
// is held for one count update, never across a wait.
template <class Key>
struct Counts {
    std::mutex mu;
    std::unordered_map<Key, std::size_t> held;
    std::size_t limit = 1;

    bool take(const Key& key) {
        std::lock_guard lock(mu);
        std::size_t& n = held[key];
        if (n >= limit) {
            if (n == 0) {
                held.erase(key);
            }
            return false;
        }
        ++n;
        return true;
    }
    void give(const Key& key) {
        std::lock_guard lock(mu);
        auto it = held.find(key);
        if (it == held.end()) {
            return;
        }
        if (--it->second == 0) {
            held.erase(it);
        }
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return held.size();
    }
};

}  // namespace detail

// One granted turn of a key, given back when dropped.
template <class Key>
class Turn {
  public:
    Turn(std::shared_ptr<detail::Counts<Key>> counts, Key key)
        : counts_(std::move(counts)), key_(std::move(key)) {}
    Turn(Turn&& other) noexcept : counts_(std::move(other.counts_)), key_(other.key_) {}
    Turn& operator=(Turn&& other) noexcept {
        if (this != &other) {
            release();
            counts_ = std::move(other.counts_);
            key_ = other.key_;
        }
        return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    const Key& key() const { return key_; }
    void release() {
        if (counts_) {
            counts_->give(key_);
            counts_.reset();
        }
    }

  private:
    std::shared_ptr<detail::Counts<Key>> counts_;
    Key key_;
};

using AddressTurn = Turn<Address>;
using DeviceTurn = Turn<DeviceId>;

inline constexpr std::size_t kPerAddress = 2;
inline constexpr std::size_t kPerDevice = 1;
// However many agents push, at most four of their requests use the hub's one
// connection pool at once, which leaves the rest of it to the operators:
// more pushes in flight wait here for a permit, not in the pool.
inline constexpr std::size_t kPermits = 4;
// The longest a request waits for a database permit.
inline constexpr std::chrono::seconds kPermitWait{2};

// Copies share the same counts and permits.
class Turns {
  public:
    Turns();

    std::optional<AddressTurn> address(const Address& address) const;
    std::optional<DeviceTurn> device(DeviceId device) const;
    // A permit within the wait, or nothing.
    boost::asio::awaitable<std::optional<runtime::Permit>> request() const;

    // Keys holding turns now (for tests).
    std::size_t addresses_held() const { return addresses_->size(); }
    std::size_t devices_held() const { return devices_->size(); }

  private:
    std::shared_ptr<detail::Counts<Address>> addresses_;
    std::shared_ptr<detail::Counts<DeviceId>> devices_;
    runtime::Semaphore permits_;
};

}  // namespace hub::fleet::metrics::ingest
