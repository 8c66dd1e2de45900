#pragma once

// What the operator reads about a connect attempt: one sentence for every
// phase and failure, and the address of the App's settings on GitHub when
// there is something to clean up there.

#include <optional>
#include <string>
#include <string_view>

#include "engine/sources/registration/attempt.hpp"

namespace hub::engine::sources::registration::words {

std::string message(const shown::Snapshot& snapshot);

// GitHub's web origin followed by the settings path of the App (or of the
// operator's Apps when the hub never learnt which App GitHub made).
std::optional<std::string> settings_url(const shown::Snapshot& snapshot,
                                        std::string_view web_origin);

}  // namespace hub::engine::sources::registration::words
