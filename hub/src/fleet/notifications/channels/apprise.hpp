#pragma once

// The rules of an Apprise channel: a server origin, tags, and in the
// stateless mode 1 to 20 service URLs or in the config-key mode one
// configuration key, either sealed.

#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "fleet/notifications/channels/validation.hpp"

namespace hub::fleet::notifications::channels::apprise {

// The secret of the draft's mode that was sent: the URLs or the key.
using Sent = std::variant<std::vector<Secret>, Secret>;

// Appends the problems of the URLs and the key; nothing when no secret of
// the mode was sent. A secret of the other mode is dropped.
std::optional<Sent> sent_secret(AppriseDraft& draft, Problems& errors);

std::expected<Outcome, Problems> new_channel(AppriseDraft draft);
std::expected<Outcome, Problems> change(const AppriseSettings& stored, Kept kept,
                                        AppriseDraft draft);

}  // namespace hub::fleet::notifications::channels::apprise
