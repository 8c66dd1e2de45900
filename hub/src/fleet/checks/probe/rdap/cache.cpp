/*
 * Holds one registry list with its fetch instant behind a mutex.
 */
#include "fleet/checks/probe/rdap/cache.hpp"

namespace hub::fleet::checks::probe::rdap::cache {

std::shared_ptr<const Bootstrap> Cache::fresh(clock::Instant now) const {
    std::lock_guard lock(mutex_);
    if (!held_) {
        return nullptr;
    }
    auto age = now - held_->first;
    if (age < age.zero()) {
        age = -age;
    }
    if (age >= fresh_for) {
        return nullptr;
    }
    // The reader shares ownership, so its list stays alive even if keep replaces the held one
    // meanwhile.
    return held_->second;
}

void Cache::keep(clock::Instant now, std::shared_ptr<const Bootstrap> file) {
    std::lock_guard lock(mutex_);
    held_.emplace(now, std::move(file));
}

}  // namespace hub::fleet::checks::probe::rdap::cache
