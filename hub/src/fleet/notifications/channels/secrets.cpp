#include "fleet/notifications/channels/secrets.hpp"

#include <utility>

namespace hub::fleet::notifications::channels::secrets {

std::string_view lossy(const Secret& s) {
    return s.text();
}

Secret own(std::string& text) {
    Secret out{std::string_view(text)};
    credentials::secret::wipe_buffer(text);
    return out;
}

std::optional<Secrets> from_wire(const Settings& settings, Wire wire) {
    // Which members are there: exactly the expected set, no more, no less.
    const bool url = wire.url.has_value();
    const bool headers = !wire.headers.empty();
    const bool topic = wire.topic.has_value();
    const bool token = wire.token.has_value();
    const bool password = wire.password.has_value();
    const bool urls = !wire.urls.empty();
    const bool key = wire.key.has_value();
    if (const auto* w = std::get_if<WebhookSettings>(&settings)) {
        const bool want_headers = !w->header_names.empty();
        if (!url || headers != want_headers || topic || token || password || urls || key ||
            wire.headers.size() != w->header_names.size()) {
            return std::nullopt;
        }
        return WebhookSecrets{std::move(*wire.url), std::move(wire.headers)};
    }
    if (const auto* n = std::get_if<NtfySettings>(&settings)) {
        if (!topic || token != n->token_stored || url || headers || password || urls || key) {
            return std::nullopt;
        }
        return NtfySecrets{std::move(*wire.topic), std::move(wire.token)};
    }
    if (const auto* e = std::get_if<EmailSettings>(&settings)) {
        if (!e->password_stored || !password || url || headers || topic || token || urls || key) {
            return std::nullopt;
        }
        return EmailSecrets{std::move(*wire.password)};
    }
    const auto& a = std::get<AppriseSettings>(settings);
    if (url || headers || topic || token || password) {
        return std::nullopt;
    }
    if (a.mode == AppriseMode::StatelessUrls) {
        if (!urls || key) {
            return std::nullopt;
        }
        return AppriseSecrets{std::move(wire.urls)};
    }
    if (!key || urls) {
        return std::nullopt;
    }
    return AppriseSecrets{std::move(*wire.key)};
}

}  // namespace hub::fleet::notifications::channels::secrets
