#pragma once

// The account's installation token, for every page of a sync run and every
// live request: the cached one while fresh, else one minted from the
// account's sealed key.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/live/model.hpp"
#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::live::token {

boost::asio::awaitable<std::expected<acquisition::SharedToken, SyncFailure>> token(
    Scheduling services, Account account, const Declaration* declaration);

// What a token failure means for a live read or change: a refused key,
// a limit until its not-before (now without one), or the source or the store
// out of use.
model::LiveFailure failure(const SyncFailure& f, Instant now);

}  // namespace hub::engine::sources::live::token
