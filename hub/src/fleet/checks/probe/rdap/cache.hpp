#pragma once

// The bootstrap file kept for a day and shared by every domain expiry
// check, so that it is fetched about once a day however many checks there
// are. Its lock is held only to read or replace the pair, never across a
// request.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "clock.hpp"
#include "fleet/checks/probe/rdap/bootstrap.hpp"

namespace hub::fleet::checks::probe::rdap::cache {

using bootstrap::Bootstrap;

// How long a fetched file serves, either side of its fetch instant (a
// clock set back does not make it stale).
inline constexpr std::chrono::seconds fresh_for{86400};

class Cache {
  public:
    // The held file when it was fetched less than a day from now.
    std::shared_ptr<const Bootstrap> fresh(clock::Instant now) const;
    // Replaces what is held.
    void keep(clock::Instant now, std::shared_ptr<const Bootstrap> file);

  private:
    mutable std::mutex mutex_;
    std::optional<std::pair<clock::Instant, std::shared_ptr<const Bootstrap>>> held_;
};

}  // namespace hub::fleet::checks::probe::rdap::cache
