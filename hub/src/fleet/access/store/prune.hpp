#pragma once

// The daily pruning of the access tables: sign-in attempts past their
// period and tokens past their expiry.

#include <boost/asio/awaitable.hpp>

#include "pg/session.hpp"
#include "pg/types.hpp"

namespace hub::fleet::access::store {

struct PruneCutoffs {
    pg::Timestamp attempts;  // attempts at or before this go
    pg::Timestamp now;       // sign-in, browser and builder tokens expired by now go
    pg::Timestamp keys;      // API keys expired by this go
};

// The two deletes, in that order, each committing by itself on `db`.
boost::asio::awaitable<pg::Result<void>> prune(pg::Executor db, PruneCutoffs cutoffs);

// The builder tokens expired by `now`, with the builders enrolled with them,
// in the caller's transaction.
boost::asio::awaitable<pg::Result<void>> prune_builder_tokens(pg::Executor db, pg::Timestamp now);

}  // namespace hub::fleet::access::store
