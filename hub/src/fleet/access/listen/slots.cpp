#include "fleet/access/listen/slots.hpp"

#include <random>
#include <string_view>
#include <utility>

#include "fleet/access/listen/bind.hpp"

namespace hub::fleet::access::listen::slots {

namespace {

constexpr int standings = 2;

int index_of(Standing standing) {
    return standing == Standing::SignedOut ? 0 : 1;
}

}  // namespace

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

Offer Slot::offer(std::function<void()> give_up, Standing standing) {
    if (!pool_) {
        return {};
    }
    offered_ = pool_->offer(address_, id_, offered_, standing, std::move(give_up));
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

std::shared_ptr<Slots> Slots::make(std::size_t total, std::size_t per_address, Counting counting) {
    std::shared_ptr<Slots> pool(new Slots(total, per_address, counting));
    std::random_device rd;
    const std::size_t key = (std::size_t{rd()} << 32) ^ rd();
    pool->held_ = decltype(pool->held_)(0, Hash{key});
    return pool;
}

asio::ip::address Slots::key_of(const asio::ip::address& address) const {
    return counting_ == Counting::Network ? bind::counted(address) : bind::canonical(address);
}

Slots::Ranked Slots::ranked(const Holder& holder) noexcept {
    Ranked r;
    for (int s = 0; s < standings; ++s) {
        r.offers[s] = holder.offers[s].size();
        r.oldest[s] = holder.offers[s].empty() ? 0 : *holder.offers[s].begin();
    }
    return r;
}

void Slots::rerank(const asio::ip::address& address, const Ranked& before, const Holder& holder) {
    const Ranked now = ranked(holder);
    for (int s = 0; s < standings; ++s) {
        if (before.oldest[s] == now.oldest[s] && before.offers[s] == now.offers[s]) {
            continue;
        }
        // The rank's node moves to its new place: a change that does not
        // add an address's first offer allocates nothing (releases among
        // them, which may not fail).
        std::set<Rank>::node_type node;
        if (before.oldest[s] != 0) {
            node = ranks_[s].extract(Rank{before.offers[s], before.oldest[s], address});
        }
        if (now.oldest[s] == 0) {
            continue;
        }
        const Rank moved{now.offers[s], now.oldest[s], address};
        if (node) {
            node.value() = moved;
            ranks_[s].insert(std::move(node));
        } else {
            ranks_[s].insert(moved);
        }
    }
}

std::expected<Slot, Refusal> Slots::take(const asio::ip::address& given) {
    const auto address = key_of(given);
    std::function<void()> given_up;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(address);
        const std::size_t count = it == held_.end() ? 0 : it->second.slots;
        if (count >= per_address_) {
            return std::unexpected(Refusal::Address);
        }
        if (in_use_ >= total_) {
            const auto& signed_out = ranks_[index_of(Standing::SignedOut)];
            const auto& giving =
                signed_out.empty() ? ranks_[index_of(Standing::SignedIn)] : signed_out;
            if (giving.empty()) {
                return std::unexpected(Refusal::Full);
            }
            const auto offered = offers_.find(giving.begin()->oldest);
            given_up_.insert(offered->second.slot);
            const auto from = offered->second.address;
            given_up = end_offer(offered);
            drop(from);
        }
        // The dropped count may have been this address's own.
        it = held_.try_emplace(address).first;
        ++it->second.slots;
        ++in_use_;
        id = ++next_;
    }
    if (given_up) {
        given_up();
    }
    return Slot(shared_from_this(), address, id);
}

std::function<void()> Slots::end_offer(
    std::map<std::uint64_t, Offered>::iterator offered) noexcept {
    const auto holder = held_.find(offered->second.address);
    if (holder != held_.end()) {
        const Ranked before = ranked(holder->second);
        holder->second.offers[index_of(offered->second.standing)].erase(offered->first);
        rerank(offered->second.address, before, holder->second);
    }
    auto give_up = std::move(offered->second.give_up);
    offers_.erase(offered);
    return give_up;
}

void Slots::drop(const asio::ip::address& address) noexcept {
    if (in_use_ > 0) {
        --in_use_;
    }
    auto it = held_.find(address);
    if (it == held_.end()) {
        return;
    }
    if (it->second.slots > 0) {
        --it->second.slots;
    }
    if (it->second.slots == 0 && it->second.offers[0].empty() && it->second.offers[1].empty()) {
        held_.erase(it);
    }
}

void Slots::give_back(const asio::ip::address& address, std::uint64_t id,
                      std::uint64_t offered) noexcept {
    std::lock_guard lock(mutex_);
    if (offered != 0) {
        // A slot may go before its offer is withdrawn: nobody may take it
        // from then on.
        if (auto standing = offers_.find(offered); standing != offers_.end()) {
            end_offer(standing);
        }
    }
    if (!given_up_.empty() && given_up_.erase(id) != 0) {
        return;
    }
    drop(address);
}

std::uint64_t Slots::offer(const asio::ip::address& address, std::uint64_t id,
                           std::uint64_t earlier, Standing standing,
                           std::function<void()> give_up) {
    std::lock_guard lock(mutex_);
    if (earlier != 0) {
        // One offer per slot: a second replaces the first.
        if (auto standing_before = offers_.find(earlier); standing_before != offers_.end()) {
            end_offer(standing_before);
        }
    }
    if (given_up_.contains(id)) {
        return 0;
    }
    auto holder = held_.find(address);
    if (holder == held_.end()) {
        return 0;
    }
    const auto order = ++next_;
    offers_.emplace(order, Offered{id, address, standing, std::move(give_up)});
    const Ranked before = ranked(holder->second);
    holder->second.offers[index_of(standing)].insert(order);
    rerank(address, before, holder->second);
    return order;
}

void Slots::withdraw(std::uint64_t order) noexcept {
    std::lock_guard lock(mutex_);
    if (auto offered = offers_.find(order); offered != offers_.end()) {
        end_offer(offered);
    }
}

std::size_t Slots::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t Slots::held_by(const asio::ip::address& address) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key_of(address));
    return it == held_.end() ? 0 : it->second.slots;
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
