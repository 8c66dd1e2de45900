#pragma once

// The access area's daily pruning: sign-in attempts go 90 days after they
// were made, sign-in, browser and builder tokens once expired, API keys 30
// days after they expired (so an expired key stays listed for a while).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>

#include "fleet/access/error.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::access {

inline constexpr std::chrono::seconds attempts_kept{7776000};
inline constexpr std::chrono::seconds expired_keys_kept{2592000};

// Both deletes on one pooled connection; a failure is Unreachable when the
// database cannot be reached, else Database.
boost::asio::awaitable<std::expected<void, error::Error>> prune(
    pg::Pool pool, std::chrono::system_clock::time_point now);

}  // namespace hub::fleet::access
