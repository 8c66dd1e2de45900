#pragma once

// The installation finish: one finishing turn of the attempt that proves
// the App's key with an installation token, stores the installation as a
// source account with its key sealed, audits it, starts the first sync when
// an extension uses GitHub, and settles the attempt with the outcome.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "engine/sources/registration/attempt.hpp"
#include "engine/sources/registration/attempts.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::registration::finish {

// The outcome handed to the attempt, or nothing when it began no turn.
boost::asio::awaitable<std::optional<steps::Finished>> store(Scheduling scheduling,
                                                             Attempts attempts, AttemptId id,
                                                             std::uint64_t installation_id);

}  // namespace hub::engine::sources::registration::finish
