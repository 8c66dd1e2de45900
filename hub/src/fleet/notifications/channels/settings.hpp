#pragma once

// A channel's non-secret settings, one record per kind, and their stored
// form: a JSON object without a kind tag (the row's kind column says which
// record it holds), written whole and read back strictly. Secrets are never
// part of them; what the secrets are bound to (the target and the secret
// header names) is derived from them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/notifications/model.hpp"
#include "pg/types.hpp"

namespace hub::fleet::notifications::channels {

enum class WebhookMethod { Post, Put };
enum class AppriseMode { StatelessUrls, ConfigKey };
// How an e-mail channel's connection is secured; there is no plain one.
enum class SmtpSecurity { Tls, Starttls };

// "post", "put"; "stateless_urls", "config_key"; "tls", "starttls".
std::string_view stored(WebhookMethod m);
std::string_view stored(AppriseMode m);
std::string_view stored(SmtpSecurity s);

struct WebhookSettings {
    std::string origin;  // the URL's origin; the whole URL is a secret
    WebhookMethod method = WebhookMethod::Post;
    // Names of the secret headers, as entered and in the order of their values.
    std::vector<std::string> header_names;
    friend bool operator==(const WebhookSettings&, const WebhookSettings&) = default;
};

struct NtfySettings {
    std::string server;  // the server's origin; the topic is a secret
    std::uint8_t priority = 3;
    bool token_stored = false;
    friend bool operator==(const NtfySettings&, const NtfySettings&) = default;
};

struct EmailSettings {
    std::string host;
    std::uint16_t port = 587;
    SmtpSecurity security = SmtpSecurity::Starttls;
    std::optional<std::string> username;
    std::string from;
    std::vector<std::string> to;
    bool password_stored = false;
    friend bool operator==(const EmailSettings&, const EmailSettings&) = default;
};

struct AppriseSettings {
    std::string server;  // the server's origin
    AppriseMode mode = AppriseMode::StatelessUrls;
    std::vector<std::string> tags;
    friend bool operator==(const AppriseSettings&, const AppriseSettings&) = default;
};

// In the order of ChannelKind.
using Settings = std::variant<WebhookSettings, NtfySettings, EmailSettings, AppriseSettings>;

ChannelKind kind_of(const Settings& s);

// Every key of the kind's record, an absent user name as null, enums as
// their words. Whatever it writes, from_stored reads back.
pg::Json to_stored(const Settings& s);

// The record of `kind` from a stored document, or Unreadable: a key the
// record lacks, a missing key (only `username` may be missing), a value of
// another type or out of range, a word outside the vocabulary. The reason
// is not kept.
std::expected<Settings, Error> from_stored(ChannelKind kind, const pg::Json& document);

// The webhook's secret header names in ASCII lower case, in order; empty
// for the other kinds.
std::vector<std::string> secret_names(const Settings& s);

// What the secrets are bound to: the webhook origin, the ntfy or Apprise
// server, the mail host, ":" and the port.
std::string target(const Settings& s);

}  // namespace hub::fleet::notifications::channels
