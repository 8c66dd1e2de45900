#pragma once

// The rules of a webhook channel: an https URL whose origin is stored and
// which is sealed whole, and up to 20 extra headers whose names are stored
// and whose values are sealed.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "fleet/notifications/channels/validation.hpp"

namespace hub::fleet::notifications::channels::webhook {

// The URL's origin, or the problem at "settings.webhook.url".
std::expected<std::string, FieldError> checked_url(const Secret& url);

struct Headers {
    std::vector<std::string> names;
    std::vector<Secret> values;
};

// The names as entered and the values, or the first bad header's problem at
// "settings.webhook.headers".
std::expected<Headers, FieldError> checked_headers(std::vector<HeaderDraft> headers);

std::expected<Outcome, Problems> new_channel(WebhookDraft draft);
std::expected<Outcome, Problems> change(const WebhookSettings& stored, Kept kept,
                                        WebhookDraft draft);

}  // namespace hub::fleet::notifications::channels::webhook
