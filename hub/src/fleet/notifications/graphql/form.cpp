/*
 * Turns a parsed channel input into the draft that channel validation takes. draft moves the
 * common fields across and settings builds the draft of whichever kind the variant holds, filling
 * in defaults on the way. The input is moved from throughout, so a shape serves one call. No value
 * is judged here.
 */
#include "fleet/notifications/graphql/form.hpp"

#include <utility>

#include "fleet/notifications/channels/rules.hpp"

namespace hub::fleet::notifications::graphql::form {

namespace {

using namespace channels;

// Absence is kept as absence, so validation can tell a secret that was not sent from an empty one.
std::optional<Secret> secret(std::optional<input::SecretText>& s) {
    if (!s) {
        return std::nullopt;
    }
    return std::move(s->value);
}

SettingsDraft settings(input::SettingsShape shape) {
    if (auto* w = std::get_if<input::WebhookShape>(&shape.value)) {
        WebhookDraft d;
        d.url = secret(w->url);
        if (w->headers) {
            // An empty header list stays a present, empty list; only a missing or null one leaves
            // headers unset.
            d.headers.emplace();
            for (input::Header& h : *w->headers) {
                d.headers->push_back({std::move(h.value.name), std::move(h.value.value.value)});
            }
        }
        d.method = w->method.value_or(WebhookMethod::Post);
        return d;
    }
    if (auto* n = std::get_if<input::NtfyShape>(&shape.value)) {
        NtfyDraft d;
        d.server = n->server ? std::move(*n->server) : std::string(rules::kPublicNtfyServer);
        d.topic = secret(n->topic);
        d.token = secret(n->token);
        d.priority = n->priority.value_or(3);
        return d;
    }
    if (auto* e = std::get_if<input::EmailShape>(&shape.value)) {
        EmailDraft d;
        d.host = std::move(e->host);
        d.from = std::move(e->from);
        d.to = std::move(e->to);
        d.username = std::move(e->username);
        d.password = secret(e->password);
        // Reached for a port sent as null, since the parse fills in 587 when the field is left
        // out. The two defaults and the one declared in the schema must stay equal.
        d.port = e->port.value_or(587);
        d.security = e->security.value_or(SmtpSecurity::Starttls);
        return d;
    }
    // The last alternative is taken without a test: a fifth kind in the variant would make
    // std::get throw here until it gets its own branch.
    auto& a = std::get<input::AppriseShape>(shape.value);
    AppriseDraft d;
    d.server = std::move(a.server);
    d.tags = a.tags ? std::move(*a.tags) : std::vector<std::string>{};
    if (a.urls) {
        d.urls.emplace();
        for (input::SecretText& u : *a.urls) {
            d.urls->push_back(std::move(u.value));
        }
    }
    d.key = secret(a.key);
    d.mode = a.mode.value_or(AppriseMode::StatelessUrls);
    return d;
}

}  // namespace

channels::Draft draft(input::ChannelShape shape) {
    Draft d;
    d.name = std::move(shape.name);
    if (shape.templ) {
        d.templ = Template{std::move(shape.templ->title), std::move(shape.templ->body)};
    }
    d.settings = settings(std::move(shape.settings));
    d.on_by_default = shape.onByDefault.value_or(false);
    return d;
}

}  // namespace hub::fleet::notifications::graphql::form
