/*
 * Remembers, per account, the last remaining count and reset instant, and turns them into an
 * instant that reads wait for. The note and hold calls write the same entry, so the later one
 * wins, and read answers from it. The free function limited_until keeps no state and gives the
 * instant a caller can pass to hold.
 */
#include "engine/sources/live/budget.hpp"

#include "engine/sources/acquisition/verdict.hpp"

namespace hub::engine::sources::live::budget {

void Budget::note(const ids::SourceAccountId& account, const acquisition::transport::Limits& limits,
                  clock::Instant now) {
    // Limits without a remaining count leave the earlier entry, a hold included, as it was.
    if (!limits.remaining) {
        return;
    }
    const auto reset = acquisition::transport::reset_instant(limits.reset);
    std::lock_guard lock(mu_);
    seen_[account] = Seen{*limits.remaining, reset ? *reset : now + std::chrono::seconds(60)};
}

std::optional<clock::Instant> Budget::read(const ids::SourceAccountId& account,
                                           clock::Instant now) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(account);
    // With 500 left and the reset ahead, reads wait; with 501 they go. Once the reset is reached
    // the entry no longer counts, though it stays in the map.
    if (it == seen_.end() || it->second.remaining > hold_at || now >= it->second.reset_at) {
        return std::nullopt;
    }
    return it->second.reset_at;
}

void Budget::hold(const ids::SourceAccountId& account, clock::Instant until) {
    std::lock_guard lock(mu_);
    seen_[account] = Seen{0, until};
}

std::optional<clock::Instant> limited_until(std::uint16_t status,
                                            const acquisition::transport::Limits& limits,
                                            clock::Instant now) {
    namespace v = acquisition::verdict;
    const auto verdict = v::judge(status, limits, now);
    if (const auto* l = std::get_if<v::LimitedUntil>(&verdict)) {
        return l->until;
    }
    if (status != 429) {
        return std::nullopt;
    }
    const auto reset = acquisition::transport::reset_instant(limits.reset);
    // With now at 10.7 the floor is 10, so a reset at 10 is not ahead and gives 70.7, while one at
    // 11 is returned as it is.
    const auto whole_now = std::chrono::floor<std::chrono::seconds>(now);
    if (reset && *reset > whole_now) {
        return *reset;
    }
    return now + std::chrono::seconds(60);
}

}  // namespace hub::engine::sources::live::budget
