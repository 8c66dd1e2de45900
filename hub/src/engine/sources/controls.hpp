#pragma once

// Whether the operator's sync-now may start a run now.

#include <expected>

#include "engine/sources/model.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::controls {

// Paused or without a switched-on consumer: an error; a run holding the
// lease: no; otherwise yes.
std::expected<bool, Error> sync_now(const Account& account, bool consumer_on, Instant now);

}  // namespace hub::engine::sources::controls
