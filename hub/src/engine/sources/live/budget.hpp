#pragma once

// Per account, the rate-limit facts last seen, which hold live reads back
// while 500 or fewer requests are left before the source's reset.

#include <mutex>
#include <optional>
#include <unordered_map>

#include "clock.hpp"
#include "engine/sources/acquisition/transport.hpp"
#include "ids.hpp"

namespace hub::engine::sources::live::budget {

// Reads are held at this many remaining requests or fewer.
inline constexpr std::uint64_t hold_at = 500;

struct Seen {
    std::uint64_t remaining = 0;
    clock::Instant reset_at;
};

class Budget {
  public:
    void note(const ids::SourceAccountId& account, const acquisition::transport::Limits& limits,
              clock::Instant now);
    // The instant the account's reads wait for, or nothing.
    std::optional<clock::Instant> read(const ids::SourceAccountId& account,
                                       clock::Instant now) const;
    void hold(const ids::SourceAccountId& account, clock::Instant until);

  private:
    mutable std::mutex mu_;
    std::unordered_map<ids::SourceAccountId, Seen> seen_;
};

// The instant the source limits the account until: the verdict's, or for a
// 429 the reset when ahead (in whole seconds), else a minute from now.
std::optional<clock::Instant> limited_until(std::uint16_t status,
                                            const acquisition::transport::Limits& limits,
                                            clock::Instant now);

}  // namespace hub::engine::sources::live::budget
