/*
 * Limits how fast one API key can start changes. `reserve` looks up the caller's identity, the
 * clock and the shared `KeyChanges` in that order, then asks `take` for a slot, so a failed lookup
 * spends nothing. No call here gives a slot back.
 */
#include "work/projects/forge/pace.hpp"

#include <cstring>

#include "fleet/access/identity.hpp"

namespace hub::work::projects::forge::pace {

// Multiplying one half before the XOR keeps ids with two equal halves from all sharing one hash.
// Reads 16 bytes of the id.
std::size_t KeyChanges::Hash::operator()(const fleet::access::TokenId& id) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, id.value.bytes.data(), sizeof a);
    std::memcpy(&b, id.value.bytes.data() + sizeof a, sizeof b);
    return std::hash<std::uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

bool KeyChanges::take(const fleet::access::TokenId& key, clock::Instant now) const {
    std::lock_guard lock(shared_->mu);
    auto& windows = shared_->windows;
    // A window opened at 12:00:00 is dropped by a take at 12:01:00.
    std::erase_if(windows,
                  [&](const auto& held) { return held.second.start + window_length <= now; });
    // An existing window keeps its start, so later changes do not extend it; the 21st take is
    // refused.
    auto [it, made] = windows.try_emplace(key, Window{now, 0});
    if (it->second.count >= changes_per_window) {
        return false;
    }
    ++it->second.count;
    return true;
}

std::size_t KeyChanges::size() const {
    std::lock_guard lock(shared_->mu);
    return shared_->windows.size();
}

api_errors::Result<bool> reserve(const graphql::ResolveContext& context) {
    auto who = api_errors::schema_dependency<fleet::access::identity::Identity>(context);
    if (!who) {
        return std::unexpected(std::move(who.error()));
    }
    // Decided before the clock and the map are looked up, so other callers depend on neither.
    if (who->get().kind != fleet::access::AccessKind::ApiKey) {
        return false;
    }
    auto clock = api_errors::schema_dependency<clock::SharedClock>(context);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    if (!clock->get()) {
        return std::unexpected(
            api_errors::internal(api_errors::UnregisteredDependency("the clock is empty")));
    }
    const clock::Instant now = clock->get()->now();
    auto changes = api_errors::schema_dependency<KeyChanges>(context);
    if (!changes) {
        return std::unexpected(std::move(changes.error()));
    }
    if (!changes->get().take(who->get().token_id, now)) {
        return std::unexpected(
            api_errors::coded("This key makes at most 20 changes a minute. Try again in a minute.",
                              api_errors::ErrorCode::Unavailable));
    }
    return true;
}

}  // namespace hub::work::projects::forge::pace
