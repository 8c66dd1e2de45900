#pragma once

// The validation of a new or changed channel: a channel as the operator
// entered it (`Draft`) becomes either the settings to store and the secrets
// to seal (`Prepared`) or the whole list of field problems, each at its
// dotted input path. Nothing here touches the database, the vault or the
// network: the caller opens the stored secrets first and seals after.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_errors.hpp"
#include "fleet/notifications/channels/secrets.hpp"
#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/sealing.hpp"

namespace hub::fleet::notifications::channels {

using api_errors::FieldError;
using Problems = std::vector<FieldError>;
using sealing::Kept;

struct Template {
    std::string title;
    std::string body;
};

struct HeaderDraft {
    std::string name;
    Secret value;
};

struct WebhookDraft {
    std::optional<Secret> url;
    std::optional<std::vector<HeaderDraft>> headers;
    WebhookMethod method = WebhookMethod::Post;
};

struct NtfyDraft {
    std::string server;
    std::optional<Secret> topic;
    std::optional<Secret> token;
    std::int32_t priority = 3;
};

struct EmailDraft {
    std::string host;
    std::string from;
    std::vector<std::string> to;
    std::optional<std::string> username;
    std::optional<Secret> password;
    std::int32_t port = 587;
    SmtpSecurity security = SmtpSecurity::Starttls;
};

struct AppriseDraft {
    std::string server;
    std::vector<std::string> tags;
    std::optional<std::vector<Secret>> urls;
    std::optional<Secret> key;
    AppriseMode mode = AppriseMode::StatelessUrls;
};

using SettingsDraft = std::variant<WebhookDraft, NtfyDraft, EmailDraft, AppriseDraft>;

// A channel as entered, the input's defaults filled in. A secret left out
// is absent; on a change it keeps the stored one while the target stays.
struct Draft {
    std::string name;  // as entered, untrimmed
    std::optional<Template> templ;
    SettingsDraft settings;
    bool on_by_default = false;
};

// The secret fields ("url", "headers", "topic", "token", "password",
// "urls", "key") a request entered, and those stored before that it removed.
struct Touched {
    std::vector<std::string> set;
    std::vector<std::string> cleared;
};

// What a kind's rules give when they pass.
struct Outcome {
    std::optional<Secrets> secrets;
    Touched touched;
    Settings settings;
};

struct Prepared {
    std::optional<Secrets> secrets;  // none only for e-mail without a password
    std::string name;
    Touched touched;
    std::optional<Template> templ;
    Settings settings;
    bool on_by_default = false;
};

std::expected<Prepared, Problems> prepare_new(Draft draft);
// The stored settings, the stored secrets as `sealing::kept` opened them
// for those settings, and the draft.
std::expected<Prepared, Problems> prepare_change(const Settings& stored, Kept kept, Draft draft);

// The name's problem (at most one) and the template's, appended.
void check_common(Problems& errors, const Draft& draft);
std::expected<Prepared, Problems> finish(Problems errors, std::expected<Outcome, Problems> kind,
                                         Draft draft);

namespace outcome {
// "The stored secrets cannot be opened. Enter every secret again." at "settings".
Problems unopened();
}  // namespace outcome

// The opened secrets of one kind, or none (nothing stored, unopened, or of
// another kind).
template <class S>
std::optional<S> opened(Kept& kept) {
    if (kept.kind != Kept::Kind::Opened || !kept.secrets) {
        return std::nullopt;
    }
    if (S* s = std::get_if<S>(&*kept.secrets)) {
        return std::move(*s);
    }
    return std::nullopt;
}

}  // namespace hub::fleet::notifications::channels
