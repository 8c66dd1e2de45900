#pragma once

// The rules of an ntfy channel: a server origin, a sealed topic, an optional
// sealed access token and a priority of 1 to 5.

#include <expected>
#include <optional>

#include "fleet/notifications/channels/validation.hpp"

namespace hub::fleet::notifications::channels::ntfy {

// Nothing, or the problem at "settings.ntfy.topic".
std::optional<FieldError> checked_topic(const Secret& topic);

std::expected<Outcome, Problems> new_channel(NtfyDraft draft);
std::expected<Outcome, Problems> change(const NtfySettings& stored, Kept kept, NtfyDraft draft);

}  // namespace hub::fleet::notifications::channels::ntfy
