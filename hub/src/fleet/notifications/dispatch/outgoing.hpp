#pragma once

// A channel's request for one rendered notice: the webhook, ntfy or Apprise
// HTTP request, or the e-mail with its SMTP settings, made from the stored
// settings and the opened secrets. Pure: every problem ends the try before
// any connection, as a final failure without a code.

#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/credentials/secret.hpp"
#include "fleet/notifications/channels/secrets.hpp"
#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/dispatch/failure.hpp"
#include "fleet/notifications/egress/http.hpp"
#include "fleet/notifications/egress/smtp.hpp"
#include "fleet/notifications/template.hpp"

namespace hub::fleet::notifications::dispatch::outgoing {

using egress::http::HttpRequest;
using egress::smtp::MailRequest;
using failure::Failure;

// In the order Http, Mail.
using Outgoing = std::variant<HttpRequest, MailRequest>;

struct Notice {
    templates::Values values;
    templates::Rendered rendered;
    NotificationKind kind = NotificationKind::Test;
    Instant at;  // the e-mail's Date
};

// The request, or secret_unreadable, bad_address, setup_failed or
// target_not_permitted. The secrets are the builder's from here on.
std::expected<Outgoing, Failure> outgoing(const channels::Settings& settings,
                                          std::optional<channels::Secrets> secrets,
                                          const Notice& notice);

// Content-Type "application/json" alone.
std::vector<::outgoing::Header> json_headers();

// The base URL with each segment appended as one percent-encoded path
// segment (after dropping the empty one a trailing slash leaves), or
// bad_address when the base is no URL that carries a path.
std::expected<url::Url, Failure> under(std::string_view base,
                                       const std::vector<std::string_view>& segments);

// The mail of an e-mail channel; `password` is the opened secret.
std::expected<MailRequest, Failure> email(const channels::EmailSettings& settings,
                                          std::optional<credentials::secret::Secret> password,
                                          const templates::Rendered& rendered, Instant date);

// The secret's bytes as text, or secret_unreadable when they are not UTF-8.
std::expected<std::string_view, Failure> text(const credentials::secret::Secret& secret);

}  // namespace hub::fleet::notifications::dispatch::outgoing
