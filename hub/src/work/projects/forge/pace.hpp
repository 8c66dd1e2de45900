#pragma once

// At most 20 changes on GitHub a minute for each API key. `KeyChanges`, one
// value for the whole hub held in the schema's shared data, keeps a fixed
// window per key that made a change lately; `reserve` spends one slot of
// the caller's key before a change is started. Other callers (the
// operator's own sign-ins, builder tokens) are not paced here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "api_errors.hpp"
#include "clock.hpp"
#include "fleet/access/tokens.hpp"
#include "graphql/execution.hpp"

namespace hub::work::projects::forge::pace {

inline constexpr std::uint32_t changes_per_window = 20;
inline constexpr std::chrono::seconds window_length{60};

struct Window {
    clock::Instant start;  // the window's first change
    std::uint32_t count = 0;
};

// Copies share one map; its lock is held only for one `take`.
class KeyChanges {
  public:
    // Prunes every window that has ended, then takes a slot of the key's
    // window (opening one at `now`): false when the window is full, which
    // leaves it unchanged.
    bool take(const fleet::access::TokenId& key, clock::Instant now) const;
    // The windows held now.
    std::size_t size() const;

  private:
    struct Hash {
        std::size_t operator()(const fleet::access::TokenId& id) const noexcept;
    };
    struct Shared {
        std::mutex mu;
        std::unordered_map<fleet::access::TokenId, Window, Hash> windows;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// True when a slot of the caller's API key was spent, false for a caller
// without one (nothing spent); "This key makes at most 20 changes a minute.
// Try again in a minute." (UNAVAILABLE) when the key's window is full.
api_errors::Result<bool> reserve(const ::graphql::ResolveContext& context);

}  // namespace hub::work::projects::forge::pace
