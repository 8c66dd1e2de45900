#pragma once

// One live change of an account, in the account's change lane, a second
// after its last change, settled by the provider from GitHub's answer.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "engine/sources/live/model.hpp"
#include "engine/sources/sources.hpp"
#include "source_exchange/change.hpp"
#include "source_exchange/change/settled.hpp"

namespace hub::engine::sources::live::write {

// The largest JSON body a change sends.
inline constexpr std::size_t max_body = 1048576;

boost::asio::awaitable<std::expected<source_exchange::change::Settled, model::LiveFailure>> change(
    Scheduling services, SourceAccountId account, source_exchange::Change change, bool budget);

}  // namespace hub::engine::sources::live::write
