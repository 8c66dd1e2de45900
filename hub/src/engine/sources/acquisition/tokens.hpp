#pragma once

// The cache of minted installation tokens, one per account, shared by every
// sync run and live request. A ticket counts the forgets, so that a token
// minted while its account's token was forgotten is used once and not kept.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "clock.hpp"
#include "fleet/credentials/secret.hpp"
#include "ids.hpp"

namespace hub::engine::sources::acquisition {

using SharedToken = std::shared_ptr<const fleet::credentials::secret::Secret>;

// A held token is handed out only while more than this is left of its life.
inline constexpr std::chrono::seconds token_margin{300};

class Tokens {
  public:
    SharedToken fresh(const ids::SourceAccountId& account, clock::Instant now) const;
    std::uint64_t ticket() const;
    void forget(const ids::SourceAccountId& account);
    // The token, shared; kept for the account only while the ticket is still
    // the one read before minting.
    SharedToken keep(const ids::SourceAccountId& account, std::uint64_t seen,
                     fleet::credentials::secret::Secret token, clock::Instant expires);

  private:
    struct Held {
        SharedToken token;
        clock::Instant expires;
    };
    mutable std::mutex mu_;
    std::unordered_map<ids::SourceAccountId, Held> held_;
    std::uint64_t ticket_ = 0;
};

}  // namespace hub::engine::sources::acquisition
