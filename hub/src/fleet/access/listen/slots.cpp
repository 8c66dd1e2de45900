#include "fleet/access/listen/slots.hpp"

#include <random>
#include <string_view>
#include <utility>

#include "fleet/access/listen/bind.hpp"

namespace hub::fleet::access::listen::slots {

Offer::Offer(Offer&& other) noexcept
    : pool_(std::move(other.pool_)), order_(std::exchange(other.order_, 0)) {}

Offer& Offer::operator=(Offer&& other) noexcept {
    if (this != &other) {
        withdraw();
        pool_ = std::move(other.pool_);
        order_ = std::exchange(other.order_, 0);
    }
    return *this;
}

Offer::~Offer() {
    withdraw();
}

void Offer::withdraw() noexcept {
    if (pool_) {
        pool_->withdraw(order_);
        pool_.reset();
    }
}

Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        address_ = std::move(other.address_);
        id_ = other.id_;
        offered_ = other.offered_;
    }
    return *this;
}

Slot::~Slot() {
    release();
}

void Slot::release() noexcept {
    if (pool_) {
        pool_->give_back(address_, id_, offered_);
        pool_.reset();
    }
}

Offer Slot::offer(std::function<void()> give_up) {
    if (!pool_) {
        return {};
    }
    offered_ = pool_->offer(address_, id_, offered_, std::move(give_up));
    if (offered_ == 0) {
        return {};
    }
    return Offer(pool_, offered_);
}

std::size_t Slots::Hash::operator()(const asio::ip::address& a) const noexcept {
    // Keyed with a per-pool random value so that clients cannot aim for
    // collisions in the map.
    std::size_t h = key;
    auto mix = [&h](unsigned char b) { h = (h ^ b) * 0x100000001b3ULL; };
    if (a.is_v4()) {
        for (auto b : a.to_v4().to_bytes()) {
            mix(b);
        }
    } else {
        for (auto b : a.to_v6().to_bytes()) {
            mix(b);
        }
        mix(0x66);
    }
    return h ^ (h >> 29);
}

std::shared_ptr<Slots> Slots::make(std::size_t total, std::size_t per_address) {
    std::shared_ptr<Slots> pool(new Slots(total, per_address));
    std::random_device rd;
    const std::size_t key = (std::size_t{rd()} << 32) ^ rd();
    pool->held_ = decltype(pool->held_)(0, Hash{key});
    return pool;
}

std::expected<Slot, Refusal> Slots::take(const asio::ip::address& given) {
    const auto address = bind::canonical(given);
    std::function<void()> given_up;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(address);
        const std::size_t count = it == held_.end() ? 0 : it->second;
        if (count >= per_address_) {
            return std::unexpected(Refusal::Address);
        }
        if (in_use_ >= total_) {
            if (offers_.empty()) {
                return std::unexpected(Refusal::Full);
            }
            auto oldest = offers_.begin();
            given_up_.insert(oldest->second.slot);
            drop(oldest->second.address);
            given_up = std::move(oldest->second.give_up);
            offers_.erase(oldest);
            // The dropped count may have been this address's own.
            it = held_.find(address);
        }
        ++in_use_;
        if (it == held_.end()) {
            held_.emplace(address, 1);
        } else {
            ++it->second;
        }
        id = ++next_;
    }
    if (given_up) {
        given_up();
    }
    return Slot(shared_from_this(), address, id);
}

void Slots::drop(const asio::ip::address& address) noexcept {
    if (in_use_ > 0) {
        --in_use_;
    }
    auto it = held_.find(address);
    if (it != held_.end()) {
        if (it->second <= 1) {
            held_.erase(it);
        } else {
            --it->second;
        }
    }
}

void Slots::give_back(const asio::ip::address& address, std::uint64_t id,
                      std::uint64_t offered) noexcept {
    std::lock_guard lock(mutex_);
    if (offered != 0) {
        // A slot may go before its offer is withdrawn: nobody may take it
        // from then on.
        offers_.erase(offered);
    }
    if (!given_up_.empty() && given_up_.erase(id) != 0) {
        return;
    }
    drop(address);
}

std::uint64_t Slots::offer(const asio::ip::address& address, std::uint64_t id,
                           std::uint64_t earlier, std::function<void()> give_up) {
    std::lock_guard lock(mutex_);
    if (earlier != 0) {
        // One offer per slot: a second replaces the first.
        offers_.erase(earlier);
    }
    if (given_up_.contains(id)) {
        return 0;
    }
    const auto order = ++next_;
    offers_.emplace(order, Offered{id, address, std::move(give_up)});
    return order;
}

void Slots::withdraw(std::uint64_t order) noexcept {
    std::lock_guard lock(mutex_);
    offers_.erase(order);
}

std::size_t Slots::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t Slots::held_by(const asio::ip::address& address) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(bind::canonical(address));
    return it == held_.end() ? 0 : it->second;
}

std::size_t Slots::addresses() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::size_t Slots::offered() const {
    std::lock_guard lock(mutex_);
    return offers_.size();
}

std::size_t Slots::given_up() const {
    std::lock_guard lock(mutex_);
    return given_up_.size();
}

}  // namespace hub::fleet::access::listen::slots
