#pragma once

// One attempt at converting an App-manifest code into the App's identity
// and key.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "clock.hpp"
#include "engine/sources/acquisition/transport.hpp"
#include "source_exchange/declaration.hpp"

namespace hub::engine::sources::acquisition::conversion {

enum class ConvertKind : std::uint8_t { CodeRefused, Limited, Unreachable, Unusable, CannotMake };

// "the source refused the code", ...
std::string_view display(ConvertKind k);

struct ConvertFailure {
    ConvertKind kind = ConvertKind::Unusable;
    bool retry = false;      // one more attempt may help
    clock::Instant until{};  // for Limited
};

using Reader =
    std::expected<source_exchange::Converted, source_exchange::Problem> (*)(std::string_view body);

boost::asio::awaitable<std::expected<source_exchange::Converted, ConvertFailure>> once(
    Transport transport, std::string address, Reader reader, clock::Instant now);

}  // namespace hub::engine::sources::acquisition::conversion
