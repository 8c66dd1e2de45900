/*
 * Builds what each channel sends from a rendered notice: a JSON object for webhooks, another for
 * Apprise, and a title, body and priority for ntfy. All three pass the title through single_line
 * and the body through plain_body, so the channels carry the same text.
 */
#include "fleet/notifications/encode.hpp"

#include <algorithm>

#include "fleet/notifications/encode/text.hpp"

namespace hub::fleet::notifications::encode {

namespace {

boost::json::value text_or_null(const std::optional<std::string>& v) {
    // An absent value becomes JSON null, while an empty string stays an empty string.
    if (!v) {
        return nullptr;
    }
    return boost::json::string(*v);
}

// Every byte at least 0x20 (tab allowed) and none 0x7F.
bool is_header_value(std::string_view v) {
    // Read as unsigned char, so bytes from 0x80 up pass; as signed values they would fall below
    // 0x20 and be rejected.
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

boost::json::object webhook(const templates::Rendered& message, NotificationKind kind,
                            const templates::Values& values) {
    // Every key is set on each call, with null for a missing value, so receivers can rely on a
    // fixed set of keys.
    boost::json::object o;
    o["at"] = text_or_null(values.at);
    o["body"] = text::plain_body(message.body);
    o["check"] = text_or_null(values.check);
    if (values.days) {
        o["days"] = static_cast<std::uint64_t>(*values.days);
    } else {
        o["days"] = nullptr;
    }
    o["device"] = text_or_null(values.device);
    o["kind"] = stored(kind);
    o["message"] = text_or_null(values.message);
    o["previous"] = text_or_null(values.previous);
    o["status"] = text_or_null(values.status);
    o["title"] = text::single_line(message.title);
    return o;
}

std::string_view apprise_type(NotificationKind kind) {
    switch (kind) {
        case NotificationKind::Down:
        case NotificationKind::StillDown:
            return "failure";
        case NotificationKind::Up:
            return "success";
        case NotificationKind::CertificateExpiry:
        case NotificationKind::DomainExpiry:
            return "warning";
        case NotificationKind::Test:
            // Leaves the switch for the final "info".
            break;
    }
    return "info";
}

boost::json::object apprise(const templates::Rendered& message, NotificationKind kind,
                            const std::vector<std::string>& tags) {
    boost::json::object o;
    o["body"] = text::plain_body(message.body);
    o["format"] = "text";
    // Without tags the key is left out altogether. The tags "ops" and "db" give "ops,db".
    if (!tags.empty()) {
        std::string joined;
        for (const std::string& tag : tags) {
            if (!joined.empty()) {
                joined += ',';
            }
            joined += text::single_line(tag);
        }
        o["tag"] = joined;
    }
    o["title"] = text::single_line(message.title);
    o["type"] = apprise_type(kind);
    return o;
}

std::optional<NtfyMessage> ntfy(const templates::Rendered& message, std::uint8_t priority) {
    NtfyMessage out;
    out.title = text::single_line(message.title);
    // Checked after single_line, on the exact title that would be returned; a control character
    // still in it means no message at all.
    if (!is_header_value(out.title)) {
        return std::nullopt;
    }
    out.body = text::plain_body(message.body);
    // Priorities outside 1 to 5 are pulled to the nearer end: 0 becomes 1 and 9 becomes 5.
    out.priority = std::clamp<std::uint8_t>(priority, 1, 5);
    return out;
}

}  // namespace hub::fleet::notifications::encode
