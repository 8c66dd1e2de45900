#pragma once

// One request of a sync run out to the source and its reply back, judged.

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "engine/sources/acquisition/transport.hpp"
#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::run::fetch {

boost::asio::awaitable<std::expected<acquisition::transport::Answer, SyncFailure>> fetch(
    Scheduling scheduling, Account account, const Declaration* declaration, Request request);

}  // namespace hub::engine::sources::run::fetch
