#pragma once

// The audit entries of the GitHub connect flow: an attempt started, an
// attempt cancelled, and the App GitHub made. The caller writes each through
// its trail in its transaction; none carries a key, token, code or state.

#include <optional>
#include <string_view>

#include "engine/sources/registration/attempt.hpp"
#include "fleet/events/trail.hpp"

namespace hub::engine::sources::registration::trail {

// The setting every entry of the flow is about.
inline constexpr std::string_view target = "sources.github.connect";

fleet::events::TrailEntry started(std::optional<std::string_view> label,
                                  std::optional<std::string_view> organisation,
                                  fleet::events::ActorKind actor);
fleet::events::TrailEntry cancelled();
fleet::events::TrailEntry app_created(const shown::App& app);

}  // namespace hub::engine::sources::registration::trail
