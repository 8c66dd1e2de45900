/*
 * Caches tokens under one mutex. A caller reads ticket() before minting and passes it to keep(),
 * which stores the token only if no forget() came in between.
 */
#include "engine/sources/acquisition/tokens.hpp"

namespace hub::engine::sources::acquisition {

SharedToken Tokens::fresh(const ids::SourceAccountId& account, clock::Instant now) const {
    std::lock_guard lock(mu_);
    auto it = held_.find(account);
    // With exactly 300 seconds left the token is no longer handed out; with 301 it is.
    if (it == held_.end() || it->second.expires - now <= token_margin) {
        return nullptr;
    }
    return it->second.token;
}

std::uint64_t Tokens::ticket() const {
    std::lock_guard lock(mu_);
    return ticket_;
}

void Tokens::forget(const ids::SourceAccountId& account) {
    std::lock_guard lock(mu_);
    ++ticket_;
    held_.erase(account);
}

SharedToken Tokens::keep(const ids::SourceAccountId& account, std::uint64_t seen,
                         fleet::credentials::secret::Secret token, clock::Instant expires) {
    auto shared = std::make_shared<const fleet::credentials::secret::Secret>(std::move(token));
    std::lock_guard lock(mu_);
    // The ticket is common to all accounts, so a forget for another account also prevents keeping.
    if (ticket_ == seen) {
        held_[account] = Held{shared, expires};
    }
    return shared;
}

}  // namespace hub::engine::sources::acquisition
