#include "fleet/access/listen/slots.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <random>

#include "fleet/access/listen/bind.hpp"

namespace hub::fleet::access::listen::slots {

namespace {

// An entry's word: the order of its standing offer above four bits of what
// the offer is.
constexpr std::uint64_t standing_bits = 0x3;  // its Standing, plus one; 0 for no offer
constexpr std::uint64_t lately_bit = 0x4;     // signed in from lately, by another pool's record
// The entry is offered only under the lock: it counts for a credential, or
// it was given up.
constexpr std::uint64_t locked_bit = 0x8;
constexpr int order_shift = 4;

std::uint64_t order_of(std::uint64_t word) {
    return word >> order_shift;
}
bool offers(std::uint64_t word) {
    return (word & standing_bits) != 0;
}
Standing standing_of(std::uint64_t word) {
    return static_cast<Standing>((word & standing_bits) - 1);
}
std::uint64_t word_of(std::uint64_t order, Standing standing, bool lately, std::uint64_t locked) {
    return (order << order_shift) | (static_cast<std::uint64_t>(standing) + 1) |
           (lately ? lately_bit : 0) | locked;
}

// A new offer's order: the steady clock's nanoseconds, one past the last
// this thread gave when the clock has not moved since. Offers compare as
// they were made, on one lane or on several, and making one writes nothing
// that another lane reads.
std::size_t share_of(const http::Credential& credential) {
    return static_cast<std::size_t>(credential.share);
}

std::uint64_t next_order() {
    thread_local std::uint64_t last = 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    last = std::max(static_cast<std::uint64_t>(ns) & (~std::uint64_t{0} >> order_shift), last + 1);
    return last;
}

}  // namespace

Offer::Offer(Offer&& other) noexcept
    : pool_(std::move(other.pool_)),
      index_(other.index_),
      word_(other.word_),
      order_(std::exchange(other.order_, 0)) {}

Offer& Offer::operator=(Offer&& other) noexcept {
    if (this != &other) {
        withdraw();
        pool_ = std::move(other.pool_);
        index_ = other.index_;
        word_ = other.word_;
        order_ = std::exchange(other.order_, 0);
    }
    return *this;
}

Offer::~Offer() {
    withdraw();
}

void Offer::withdraw() noexcept {
    if (pool_) {
        pool_->withdraw(index_, *word_, order_);
        pool_.reset();
    }
}

Slot& Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        address_ = std::move(other.address_);
        index_ = other.index_;
        word_ = other.word_;
    }
    return *this;
}

Slot::~Slot() {
    release();
}

void Slot::release() noexcept {
    if (pool_) {
        pool_->give_back(index_);
        pool_.reset();
    }
}

Offer Slot::offer(std::function<void()> give_up, Standing standing,
                  std::chrono::milliseconds stalls) {
    if (!pool_) {
        return {};
    }
    // Another pool's record is read before this one's lock is taken.
    const bool lately = standing != Standing::SignedIn && pool_->options_.signers &&
                        pool_->options_.signers->lately(address_);
    const auto order = pool_->offer(index_, *word_, standing, std::move(give_up), lately, stalls);
    if (order == 0) {
        return {};
    }
    return Offer(pool_, index_, word_, order);
}

http::Keeping Slot::keep(const http::Credential& credential) {
    if (!pool_) {
        return http::Keeping::Kept;
    }
    return pool_->keep(index_, credential);
}

void Slot::shows(int fd) noexcept {
    if (word_ != nullptr) {
        word_->socket.store(fd, std::memory_order_relaxed);
    }
}

void Slot::closed() {
    if (pool_) {
        pool_->closed(index_);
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

std::size_t Slots::Hash::operator()(const Key& k) const noexcept {
    std::size_t h = key;
    for (auto b : k) {
        h = (h ^ b) * 0x100000001b3ULL;
    }
    return h ^ (h >> 29);
}

Slots::Slots(std::size_t total, std::size_t per_address, Options options)
    : total_(total),
      per_address_(per_address),
      options_(std::move(options)),
      share_bound_(std::max<std::size_t>(total / 2 / http::shares, 1)),
      heard_bound_(std::max<std::size_t>(total / 2, 1)) {
    std::random_device rd;
    const Hash hash{(std::size_t{rd()} << 32) ^ rd()};
    held_ = decltype(held_)(0, hash);
    credited_ = decltype(credited_)(0, hash);
    told_ = decltype(told_)(0, hash);
    signers_ = decltype(signers_)(0, hash);
    // What a full table holds, and as many given up but not yet ended.
    entries_.reserve(std::min<std::size_t>(2 * total, 4096));
    free_.reserve(entries_.capacity());
    spare_.reserve(std::min<std::size_t>(total, 4096));
}

std::shared_ptr<Slots> Slots::make(std::size_t total, std::size_t per_address, Counting counting) {
    return make(total, per_address, Options{.counting = counting});
}

std::shared_ptr<Slots> Slots::make(std::size_t total, std::size_t per_address, Options options) {
    if (!options.now) {
        options.now = &Clock::now;
    }
    return std::shared_ptr<Slots>(new Slots(total, per_address, std::move(options)));
}

asio::ip::address Slots::key_of(const asio::ip::address& address) const {
    return options_.counting == Counting::Network ? bind::counted(address)
                                                  : bind::canonical(address);
}

bool Slots::lately_locked(const asio::ip::address& address, Clock::time_point now) const {
    if (signers_.empty()) {
        return false;
    }
    const auto found = signers_.find(address);
    return found != signers_.end() && now - found->second < signed_in_lately;
}

void Slots::remember_signer(const asio::ip::address& address, Clock::time_point now) {
    if (auto found = signers_.find(address); found != signers_.end()) {
        found->second = now;
        return;
    }
    if (signers_.size() >= signers_kept && now >= next_sweep_) {
        // Those whose time is up make room; the next sweep is due when the
        // oldest left is.
        auto oldest = now;
        std::erase_if(signers_, [&](const auto& s) {
            if (now - s.second >= signed_in_lately) {
                return true;
            }
            oldest = std::min(oldest, s.second);
            return false;
        });
        next_sweep_ = oldest + signed_in_lately;
    }
    if (signers_.size() < signers_kept) {
        signers_.emplace(address, now);
    }
}

void Slots::rank(std::uint32_t index, int rank, std::uint64_t order) {
    auto& entry = entries_[index];
    entry.order = order;
    entry.rank = rank;
    if (spare_.empty()) {
        ranks_[rank].emplace(entry.order, index);
        return;
    }
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.value() = {entry.order, index};
    ranks_[rank].insert(std::move(node));
}

void Slots::unrank(std::uint32_t index) noexcept {
    auto& entry = entries_[index];
    if (entry.order == 0) {
        return;
    }
    if (!ranking_.load(std::memory_order_relaxed)) {
        entry.order = 0;
        return;
    }
    auto node = ranks_[entry.rank].extract({entry.order, index});
    entry.order = 0;
    if (node && spare_.size() < spare_.capacity()) {
        spare_.push_back(std::move(node));
    }
}

int Slots::rank_of(const Entry& entry, Standing standing, bool lately,
                   Clock::time_point now) const {
    if (standing == Standing::SignedIn) {
        return entry.limited ? Limited : Operator;
    }
    // What the address earned goes only to a connection that showed what a
    // person's client does there (its whole request, or its whole
    // hello), or that came too lately to have shown it: whoever shares the
    // address and sends nothing, or half of something, ranks as a stranger.
    if ((standing == Standing::Heard || now - entry.came < shown_within) &&
        (lately || lately_locked(entry.address, now))) {
        return Lately;
    }
    if (const auto held = held_.find(entry.address);
        held != held_.end() && held->second.count > browser_burst) {
        return Crowded;
    }
    return standing == Standing::Heard ? Heard : Stranger;
}

void Slots::bound_heard(std::size_t room) {
    // The oldest of them give way as strangers' now, as old as they were.
    auto& heard = ranks_[Heard];
    while (heard.size() > room) {
        auto node = heard.extract(heard.begin());
        entries_[node.value().second].rank = Stranger;
        ranks_[Stranger].insert(std::move(node));
    }
}

void Slots::start_ranking() {
    if (ranking_.load(std::memory_order_relaxed)) {
        return;
    }
    // Set before the words are read: an offer made without the lock from
    // now on sees it and ranks itself again under the lock, and one made
    // before is read here (both sides sequentially consistent).
    ranking_.store(true);
    const auto now = options_.now();
    for (std::uint32_t index = 0; index < entries_.size(); ++index) {
        auto& entry = entries_[index];
        entry.order = 0;
        const auto word = entry.word ? entry.word->value.load() : 0;
        if (!offers(word) || entry.given_up) {
            continue;
        }
        const auto standing = standing_of(word);
        rank(index, rank_of(entry, standing, (word & lately_bit) != 0, now), order_of(word));
    }
    bound_heard(heard_bound_);
}

void Slots::stop_ranking() noexcept {
    ranking_.store(false);
    for (auto& rank : ranks_) {
        while (!rank.empty()) {
            auto node = rank.extract(rank.begin());
            if (spare_.size() < spare_.capacity()) {
                spare_.push_back(std::move(node));
            }
        }
    }
}

bool Slots::first_offer(std::uint32_t& index) const noexcept {
    for (const auto& rank : ranks_) {
        if (!rank.empty()) {
            index = rank.begin()->second;
            return true;
        }
    }
    return false;
}

std::shared_ptr<const std::function<void()>> Slots::give_way(std::uint32_t index) noexcept {
    auto& entry = entries_[index];
    unrank(index);
    uncredit(entry);
    entry.given_up = true;
    entry.word->value.store(locked_bit);
    recount(entry);
    ++given_up_;
    drop(index);
    return entry.give_up;
}

void Slots::credit(Entry& entry, const http::Credential& credential) {
    uncredit(entry);
    ++credited_[credential.id];
    entry.credited = true;
    entry.word->value.store(entry.word->value.load(std::memory_order_relaxed) | locked_bit);
    entry.credential = credential.id;
    entry.limited = credential.limited;
    entry.share = credential.share;
}

bool Slots::full_share(http::Share share) const noexcept {
    return limited_kept_[static_cast<std::size_t>(share)] >= share_bound_;
}

void Slots::recount(Entry& entry) noexcept {
    const bool kept = entry.credited && entry.limited && entry.order == 0 && !entry.given_up;
    if (kept != entry.kept_limited) {
        entry.kept_limited = kept;
        const auto share = static_cast<std::size_t>(entry.share);
        if (kept) {
            ++limited_kept_[share];
        } else if (--limited_kept_[share] * 2 <= share_bound_) {
            // Freed: the kind's share filling again is told again, though
            // not each time one of its connections comes and goes.
            told_reserved_[share] = false;
        }
    }
}

void Slots::uncredit(Entry& entry) noexcept {
    if (!entry.credited) {
        return;
    }
    entry.credited = false;
    // No longer counted in its kind's share, before another credential
    // (of another kind, maybe) takes its place.
    recount(entry);
    if (auto found = credited_.find(entry.credential); found != credited_.end()) {
        if (found->second <= 1) {
            credited_.erase(found);
        } else {
            --found->second;
        }
    }
}

void Slots::count_in(std::uint32_t index) {
    auto& entry = entries_[index];
    auto& held = held_[entry.address];
    ++held.count;
    ++in_use_;
    entry.before = none;
    entry.after = held.first;
    if (held.first != none) {
        entries_[held.first].before = index;
    }
    held.first = index;
}

void Slots::drop(std::uint32_t index) noexcept {
    if (in_use_ > 0) {
        --in_use_;
    }
    auto& entry = entries_[index];
    auto it = held_.find(entry.address);
    if (it == held_.end()) {
        return;
    }
    if (entry.before != none) {
        entries_[entry.before].after = entry.after;
    } else if (it->second.first == index) {
        it->second.first = entry.after;
    }
    if (entry.after != none) {
        entries_[entry.after].before = entry.before;
    }
    entry.before = none;
    entry.after = none;
    if (it->second.count <= 1) {
        held_.erase(it);
    } else {
        --it->second.count;
    }
}

bool Slots::least_giving(const asio::ip::address& address, std::uint32_t& index) noexcept {
    const auto held = held_.find(address);
    if (held == held_.end()) {
        return false;
    }
    // Signed-out offers, then those of credentials with fewer rights than
    // the operator's, then the operator's; the oldest of the first that
    // has one. An offer of a connection being answered (heard) is none.
    constexpr int tiers = 3;
    // Its connection may change a signed-out offer without the lock
    // meanwhile: the one chosen is claimed only as it was read, else
    // chosen again.
    // Those found with bytes waiting unread: what a person's client sent
    // as it connected, which the hub has yet to read.
    std::array<std::uint32_t, 8> sent{};
    std::size_t senders = 0;
    const auto passed = [&](std::uint32_t at) {
        return std::find(sent.begin(), sent.begin() + senders, at) != sent.begin() + senders;
    };
    for (int tries = 0; tries < 4 + static_cast<int>(sent.size()); ++tries) {
        int best_tier = tiers;
        std::uint64_t best_order = 0;
        std::uint64_t best_word = 0;
        for (auto at = held->second.first; at != none; at = entries_[at].after) {
            const auto& entry = entries_[at];
            if (entry.given_up || !entry.word || passed(at)) {
                continue;
            }
            const auto word = entry.word->value.load();
            if (!offers(word)) {
                continue;
            }
            const auto standing = standing_of(word);
            if (standing == Standing::Heard) {
                continue;
            }
            const int tier = standing == Standing::SignedOut ? 0 : entry.limited ? 1 : 2;
            if (tier < best_tier || (tier == best_tier && order_of(word) < best_order)) {
                best_tier = tier;
                best_order = order_of(word);
                best_word = word;
                index = at;
            }
        }
        if (best_tier == tiers) {
            return false;
        }
        if (const int fd = entries_[index].word->socket.load(std::memory_order_relaxed);
            best_tier == 0 && fd >= 0 && senders < sent.size()) {
            char byte = 0;
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                sent[senders++] = index;
                continue;
            }
        }
        auto seen = best_word;
        if (entries_[index].word->value.compare_exchange_strong(seen, locked_bit)) {
            return true;
        }
    }
    return false;
}

bool Slots::stalled_offer(const asio::ip::address& address, Clock::time_point now,
                          std::uint32_t& index) const noexcept {
    bool found = false;
    bool found_heard = false;
    Clock::time_point oldest{};
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        const auto& entry = entries_[i];
        if (entry.given_up || !entry.word || entry.address != address) {
            continue;
        }
        const auto word = entry.word->value.load(std::memory_order_relaxed);
        if (!offers(word) || standing_of(word) == Standing::SignedIn ||
            now - entry.since < entry.stalls) {
            continue;
        }
        const bool heard = standing_of(word) == Standing::Heard;
        if (!found || (found_heard && !heard) || (heard == found_heard && entry.since < oldest)) {
            found = true;
            found_heard = heard;
            oldest = entry.since;
            index = i;
        }
    }
    return found;
}

std::expected<Slot, Refusal> Slots::take(const asio::ip::address& given) {
    return take(given, false);
}

std::expected<Slot, Refusal> Slots::take_from_stalled(const asio::ip::address& given) {
    return take(given, options_.stalled.count() != 0);
}

std::optional<Clock::time_point> Slots::stalls_at(const asio::ip::address& given) const {
    const auto address = key_of(given);
    std::optional<Clock::time_point> first;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.given_up || !entry.word || entry.address != address) {
            continue;
        }
        const auto word = entry.word->value.load(std::memory_order_relaxed);
        if (offers(word) && standing_of(word) != Standing::SignedIn &&
            (!first || entry.since + entry.stalls < *first)) {
            first = entry.since + entry.stalls;
        }
    }
    return first;
}

std::expected<Slot, Refusal> Slots::take(const asio::ip::address& given, bool from_stalled) {
    const auto address = key_of(given);
    std::shared_ptr<const std::function<void()>> given_up;
    std::uint32_t index = 0;
    Word* word = nullptr;
    // Read before the lock, as short as it can be held.
    const auto now = options_.now();
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(address);
        const std::size_t count = it == held_.end() ? 0 : it->second.count;
        if (count >= per_address_) {
            std::uint32_t giving = 0;
            if (from_stalled && stalled_offer(address, now, giving)) {
                // Its count goes to this one, the address's own.
                given_up = give_way(giving);
            } else if (options_.displaces && least_giving(address, giving)) {
                given_up = give_way(giving);
            } else {
                return std::unexpected(Refusal::Address);
            }
        } else if (in_use_ >= total_) {
            std::uint32_t giving = 0;
            // Those signed in from lately are not refused for what a crowd
            // left to be closed: their own connections are few.
            if (given_up_ >= total_ && !lately_locked(address, now)) {
                return std::unexpected(Refusal::Closing);
            }
            start_ranking();
            if (!first_offer(giving)) {
                return std::unexpected(Refusal::Full);
            }
            given_up = give_way(giving);
        }
        if (free_.empty()) {
            index = static_cast<std::uint32_t>(entries_.size());
            entries_.emplace_back();
        } else {
            index = free_.back();
            free_.pop_back();
        }
        auto& entry = entries_[index];
        // The word goes on with the entry: a withdrawal of an offer of the
        // entry's last connection, still to come, finds an order not its own.
        auto kept_word = std::move(entry.word);
        entry = Entry{};
        entry.word = kept_word ? std::move(kept_word) : std::make_unique<Word>();
        entry.word->value.store(0);
        entry.word->socket.store(-1, std::memory_order_relaxed);
        entry.address = address;
        entry.came = now;
        word = entry.word.get();
        // The dropped count may have been this address's own.
        count_in(index);
    }
    if (given_up && *given_up) {
        (*given_up)();
    }
    return Slot(shared_from_this(), address, index, word);
}

std::uint64_t Slots::offer(std::uint32_t index, Word& word, Standing standing,
                           std::function<void()> give_up, bool lately,
                           std::chrono::milliseconds stalls) {
    // A signed-out offer while no slot must be chosen is its word alone,
    // made without the lock. Should the pool begin ranking meanwhile, the
    // offer is made again under the lock below, as one made then is.
    if (standing != Standing::SignedIn && !give_up && !lately && options_.stalled.count() == 0) {
        auto was = word.value.load(std::memory_order_acquire);
        if ((was & locked_bit) == 0 && !ranking_.load()) {
            const auto order = next_order();
            if (word.value.compare_exchange_strong(was, word_of(order, standing, false, 0)) &&
                !ranking_.load()) {
                return order;
            }
        }
    }
    // Made before the lock: the only allocation of an offer, and only when
    // the connection's is new.
    std::shared_ptr<const std::function<void()>> told;
    if (give_up) {
        told = std::make_shared<const std::function<void()>>(std::move(give_up));
    }
    // Read before the lock, as short as it can be held.
    const auto now = standing != Standing::SignedIn || options_.stalled.count() != 0
                         ? options_.now()
                         : Clock::time_point{};
    std::lock_guard lock(mutex_);
    auto& entry = entries_[index];
    // One offer per slot: a second replaces the first.
    unrank(index);
    const auto locked = word.value.load(std::memory_order_relaxed) & locked_bit;
    word.value.store(locked);
    if (entry.given_up) {
        return 0;
    }
    if (told) {
        told.swap(entry.give_up);
    }
    const auto order = next_order();
    entry.since = now;
    entry.stalls = stalls.count() != 0 && stalls < options_.stalled
                       ? Clock::duration(stalls)
                       : Clock::duration(options_.stalled);
    word.value.store(word_of(order, standing, lately, locked));
    if (ranking_.load(std::memory_order_relaxed)) {
        const int at = rank_of(entry, standing, lately, now);
        if (at == Heard) {
            bound_heard(heard_bound_ - 1);
        }
        rank(index, at, order);
    } else {
        entry.order = order;
    }
    recount(entry);
    return order;
}

void Slots::withdraw(std::uint32_t index, Word& word, std::uint64_t order) noexcept {
    auto was = word.value.load(std::memory_order_acquire);
    // Replaced by a newer offer of its own, or ended by the pool.
    if (!offers(was) || order_of(was) != order) {
        return;
    }
    // In a pool that counts stalls, under the lock: a stalled offer chosen
    // to give way is then never one its connection withdrew meanwhile.
    if ((was & locked_bit) == 0 && !ranking_.load() && options_.stalled.count() == 0) {
        if (word.value.compare_exchange_strong(was, 0) && !ranking_.load()) {
            return;
        }
    }
    std::lock_guard lock(mutex_);
    if (const auto now = word.value.load(std::memory_order_relaxed);
        offers(now) && order_of(now) == order) {
        word.value.store(now & locked_bit);
    }
    if (entries_[index].order == order) {
        unrank(index);
        recount(entries_[index]);
    }
}

http::Keeping Slots::keep(std::uint32_t index, const http::Credential& credential) {
    std::shared_ptr<const std::function<void()>> given_up;
    bool crowded = false;
    bool reserved = false;
    http::Keeping kept = http::Keeping::Kept;
    // Read before the lock, as short as it can be held.
    const auto now = credential.limited ? Clock::time_point{} : options_.now();
    {
        std::lock_guard lock(mutex_);
        auto& entry = entries_[index];
        if (!entry.credited || entry.credential != credential.id) {
            const auto found = credited_.find(credential.id);
            const std::size_t holds = found == credited_.end() ? 0 : found->second;
            if (holds >= per_address_) {
                return http::Keeping::Crowded;
            }
            if (credential.limited && full_share(credential.share)) {
                reserved = !std::exchange(told_reserved_[share_of(credential)], true);
                kept = http::Keeping::Reserved;
            } else {
                credit(entry, credential);
                if (holds + 1 == per_address_) {
                    crowded = told_.insert(credential.id).second;
                }
            }
        } else if (credential.limited && !entry.kept_limited && full_share(credential.share)) {
            // Its next request, between which it offered its slot.
            reserved = !std::exchange(told_reserved_[share_of(credential)], true);
            kept = http::Keeping::Reserved;
        }
        if (kept == http::Keeping::Kept) {
            unrank(index);
            entry.word->value.store(locked_bit);
            // Fewer rights than the operator's do not lift what else comes
            // from the address: a read-only key handed around cannot shield
            // a crowd.
            if (!credential.limited) {
                remember_signer(entry.address, now);
            }
            if (entry.given_up) {
                // Spared through its request, it counts again, in room left
                // or an offer giving way for it: the table never holds more
                // than its size, nor its address more than an address may.
                // A connection whose socket was closed already is gone.
                std::uint32_t giving = 0;
                const bool room = in_use_ < total_;
                const auto held = held_.find(entry.address);
                const bool address_full = held != held_.end() && held->second.count >= per_address_;
                const bool may = !entry.closed && !address_full;
                if (may && !room) {
                    start_ranking();
                }
                if (may && (room || first_offer(giving))) {
                    if (!room) {
                        given_up = give_way(giving);
                    }
                    entry.given_up = false;
                    --given_up_;
                    count_in(index);
                } else {
                    uncredit(entry);
                    kept = http::Keeping::Gone;
                }
            }
            recount(entry);
        }
    }
    if (given_up && *given_up) {
        (*given_up)();
    }
    if (crowded && options_.crowded) {
        options_.crowded(credential);
    }
    if (reserved && options_.reserved) {
        options_.reserved(credential);
    }
    return kept;
}

void Slots::closed(std::uint32_t index) noexcept {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[index];
    if (entry.given_up && !entry.closed) {
        entry.closed = true;
        --given_up_;
    }
}

void Slots::give_back(std::uint32_t index) noexcept {
    std::shared_ptr<const std::function<void()>> told;
    std::lock_guard lock(mutex_);
    auto& entry = entries_[index];
    unrank(index);
    entry.word->value.store(0);
    uncredit(entry);
    if (!entry.given_up) {
        drop(index);
    } else if (!entry.closed) {
        --given_up_;
    }
    recount(entry);
    if (ranking_.load(std::memory_order_relaxed) && in_use_ * 4 <= total_ * 3) {
        stop_ranking();
    }
    // Destroyed once the lock is let go (declared before it).
    told = std::move(entry.give_up);
    entry.given_up = false;
    entry.closed = false;
    free_.push_back(index);
}

bool Slots::lately(const asio::ip::address& address) const {
    const auto key = key_of(address);
    const auto now = options_.now();
    std::lock_guard lock(mutex_);
    return lately_locked(key, now);
}

std::size_t Slots::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t Slots::held_by(const asio::ip::address& address) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key_of(address));
    return it == held_.end() ? 0 : it->second.count;
}

std::size_t Slots::held_as(const http::Credential& credential) const {
    std::lock_guard lock(mutex_);
    auto it = credited_.find(credential.id);
    return it == credited_.end() ? 0 : it->second;
}

std::size_t Slots::held_limited() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto kept : limited_kept_) {
        n += kept;
    }
    return n;
}

std::size_t Slots::held_limited(http::Share share) const {
    std::lock_guard lock(mutex_);
    return limited_kept_[static_cast<std::size_t>(share)];
}

std::size_t Slots::addresses() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::size_t Slots::offered() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : entries_) {
        if (entry.word && offers(entry.word->value.load())) {
            ++n;
        }
    }
    return n;
}

std::size_t Slots::offered(Standing standing) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : entries_) {
        if (entry.word) {
            const auto word = entry.word->value.load();
            if (offers(word) && standing_of(word) == standing) {
                ++n;
            }
        }
    }
    return n;
}

std::size_t Slots::given_up() const {
    std::lock_guard lock(mutex_);
    return given_up_;
}

}  // namespace hub::fleet::access::listen::slots
