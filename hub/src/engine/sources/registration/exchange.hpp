#pragma once

// The manifest code exchange: trades the code GitHub sent the browser back
// with for the new App and its key, audits the App, puts it on the attempt
// and gives the address of the App's installation page. It runs as a task
// of its own, so that it settles the attempt even when the browser's
// request goes away.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sources/registration/attempt.hpp"
#include "engine/sources/registration/attempts.hpp"
#include "engine/sources/registration/binding.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources::registration::exchange {

// Between a first conversion that may be tried again and the second.
inline constexpr std::chrono::seconds retry_pause{2};

// The installation page's address, or nothing when the attempt failed or
// moved on.
using Created = std::optional<std::string>;

// GitHub's web origin, the install path of `slug` and "?state=" with the
// state text; nothing without a GitHub source that can make Apps.
std::optional<std::string> location(const Scheduling& scheduling, std::string_view slug,
                                    std::string_view state);

boost::asio::awaitable<Created> exchanged(Scheduling scheduling, std::string code,
                                          binding::Minted installation_state, AttemptId id,
                                          steps::Starter starter, Attempts attempts);

}  // namespace hub::engine::sources::registration::exchange
