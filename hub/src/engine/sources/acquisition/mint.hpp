/*
 * Declares the mint call with its two outcomes: a token with its expiry, or a failure kind.
 */
#pragma once

// Minting an installation token with the App token.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <variant>

#include "clock.hpp"
#include "engine/sources/acquisition/app_key.hpp"
#include "engine/sources/acquisition/transport.hpp"
#include "source_exchange/declaration.hpp"

namespace hub::engine::sources::acquisition {

struct MintedToken {
    fleet::credentials::secret::Secret token;
    clock::Instant expires;
};

struct MintFailure {
    // Refused means a 4xx answer that is not a limit; Unsigned means the App token could not be
    // signed, so no request was sent.
    enum class Kind : std::uint8_t { Refused, Limited, Unreachable, Unusable, Unsigned };
    Kind kind = Kind::Unusable;
    clock::Instant until{};  // for Limited
};

boost::asio::awaitable<std::expected<MintedToken, MintFailure>> mint(
    Transport transport, const source_exchange::Declaration* declaration, AppKey key,
    clock::Instant now);

}  // namespace hub::engine::sources::acquisition
