#pragma once

// A rendered notice in the form its channel's kind carries it: the webhook
// and Apprise JSON documents and the ntfy body, title and priority. Pure
// functions; the request builder wraps their output in the request.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/notifications/model.hpp"
#include "fleet/notifications/template.hpp"

namespace hub::fleet::notifications::encode {

// The ten keys "at" to "title", inserted in ascending byte order so that
// the document is written in that order; absent values are null.
boost::json::object webhook(const templates::Rendered& message, NotificationKind kind,
                            const templates::Values& values);

// "body", "format", "tag" (only with tags), "title", "type".
boost::json::object apprise(const templates::Rendered& message, NotificationKind kind,
                            const std::vector<std::string>& tags);

// "failure", "success", "warning" or "info".
std::string_view apprise_type(NotificationKind kind);

struct NtfyMessage {
    std::string body;
    std::string title;          // sent as a header value, its UTF-8 bytes as they stand
    std::uint8_t priority = 3;  // 1 to 5
};

// Nothing when the cleaned title still cannot stand in an HTTP header.
std::optional<NtfyMessage> ntfy(const templates::Rendered& message, std::uint8_t priority);

}  // namespace hub::fleet::notifications::encode
