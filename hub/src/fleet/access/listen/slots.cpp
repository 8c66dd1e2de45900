#include "fleet/access/listen/slots.hpp"

#include <random>
#include <string_view>

#include "fleet/access/listen/bind.hpp"

namespace hub::fleet::access::listen::slots {

Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        address_ = std::move(other.address_);
    }
    return *this;
}

Slot::~Slot() {
    release();
}

void Slot::release() noexcept {
    if (pool_) {
        pool_->give_back(address_);
        pool_.reset();
    }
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

std::optional<Slot> Slots::take(const asio::ip::address& given) {
    const auto address = bind::canonical(given);
    std::lock_guard lock(mutex_);
    auto it = held_.find(address);
    const std::size_t count = it == held_.end() ? 0 : it->second;
    if (in_use_ >= total_) {
        return std::nullopt;
    }
    if (count >= per_address_) {
        return std::nullopt;
    }
    ++in_use_;
    if (it == held_.end()) {
        held_.emplace(address, 1);
    } else {
        ++it->second;
    }
    return Slot(shared_from_this(), address);
}

void Slots::give_back(const asio::ip::address& address) noexcept {
    std::lock_guard lock(mutex_);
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

}  // namespace hub::fleet::access::listen::slots
