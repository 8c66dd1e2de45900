/*
 * Turns a channel as entered into either a Prepared record or a list of field problems. Both entry
 * points run the checks that do not depend on the kind, pick the kind's own rules by the index of
 * the settings variant, and join the two results in finish, so the operator sees problems of the
 * name, the template and the settings at once. A change first makes sure that the draft, the
 * stored settings and the opened secrets agree on the kind.
 */
#include "fleet/notifications/channels/validation.hpp"

#include "fleet/notifications/channels/apprise.hpp"
#include "fleet/notifications/channels/email.hpp"
#include "fleet/notifications/channels/ntfy.hpp"
#include "fleet/notifications/channels/rules.hpp"
#include "fleet/notifications/channels/webhook.hpp"
#include "fleet/notifications/template.hpp"
#include "text.hpp"

namespace hub::fleet::notifications::channels {

namespace {

constexpr std::size_t kNameLimit = 100;

// The case numbers follow the order of SettingsDraft, and the default takes the fourth
// alternative. Reordering the variant without these cases makes std::get throw.
std::expected<Outcome, Problems> new_of(SettingsDraft settings) {
    switch (settings.index()) {
        case 0:
            return webhook::new_channel(std::move(std::get<WebhookDraft>(settings)));
        case 1:
            return ntfy::new_channel(std::move(std::get<NtfyDraft>(settings)));
        case 2:
            return email::new_channel(std::move(std::get<EmailDraft>(settings)));
        default:
            return apprise::new_channel(std::move(std::get<AppriseDraft>(settings)));
    }
}

// The index comes from the draft alone, so `stored` must hold the same kind; otherwise std::get on
// it throws.
std::expected<Outcome, Problems> change_of(const Settings& stored, Kept kept,
                                           SettingsDraft settings) {
    switch (settings.index()) {
        case 0:
            return webhook::change(std::get<WebhookSettings>(stored), std::move(kept),
                                   std::move(std::get<WebhookDraft>(settings)));
        case 1:
            return ntfy::change(std::get<NtfySettings>(stored), std::move(kept),
                                std::move(std::get<NtfyDraft>(settings)));
        case 2:
            return email::change(std::get<EmailSettings>(stored), std::move(kept),
                                 std::move(std::get<EmailDraft>(settings)));
        default:
            return apprise::change(std::get<AppriseSettings>(stored), std::move(kept),
                                   std::move(std::get<AppriseDraft>(settings)));
    }
}

}  // namespace

namespace outcome {
Problems unopened() {
    return {FieldError::make("settings",
                             "The stored secrets cannot be opened. Enter every secret again.")};
}
}  // namespace outcome

void check_common(Problems& errors, const Draft& draft) {
    // Trimming serves the emptiness test alone: the limit counts the name as entered, and finish
    // passes it on untrimmed.
    if (rules::trimmed(draft.name).empty()) {
        errors.push_back(FieldError::make("name", "Enter a name."));
    } else if (rules::characters(draft.name) > kNameLimit) {
        errors.push_back(FieldError::make("name", rules::at_most(kNameLimit)));
    } else if (!hub::text::is_plain(draft.name)) {
        errors.push_back(FieldError::make("name", "Remove line breaks and invisible characters."));
    }
    if (draft.templ) {
        for (FieldError& e : templates::field_errors(draft.templ->title, draft.templ->body)) {
            errors.push_back(std::move(e));
        }
    }
}

// The callers have already moved the settings out of `draft`, so just its name, template and
// default flag may be read here.
std::expected<Prepared, Problems> finish(Problems errors, std::expected<Outcome, Problems> kind,
                                         Draft draft) {
    if (!kind) {
        for (FieldError& e : kind.error()) {
            errors.push_back(std::move(e));
        }
        return std::unexpected(std::move(errors));
    }
    if (!errors.empty()) {
        return std::unexpected(std::move(errors));
    }
    return Prepared{std::move(kind->secrets), std::move(draft.name),     std::move(kind->touched),
                    std::move(draft.templ),   std::move(kind->settings), draft.on_by_default};
}

std::expected<Prepared, Problems> prepare_new(Draft draft) {
    Problems errors;
    check_common(errors, draft);
    auto kind = new_of(std::move(draft.settings));
    return finish(std::move(errors), std::move(kind), std::move(draft));
}

std::expected<Prepared, Problems> prepare_change(const Settings& stored, Kept kept, Draft draft) {
    Problems errors;
    check_common(errors, draft);
    // Has to come before change_of, whose std::get on the stored settings would throw for a draft
    // of another kind.
    if (draft.settings.index() != stored.index()) {
        return std::unexpected(Problems{
            FieldError::make("settings", "A channel's kind cannot change. Create a new channel.")});
    }
    // Secrets of another kind are as good as none.
    if (kept.kind == Kept::Kind::Opened &&
        (!kept.secrets || kept.secrets->index() != stored.index())) {
        // The index comparison needs Secrets to list its kinds in the order of Settings. After the
        // downgrade, opened() gives nothing, and a webhook change that needs an old secret ends in
        // outcome::unopened.
        kept = Kept{Kept::Kind::Unopened, std::nullopt};
    }
    auto kind = change_of(stored, std::move(kept), std::move(draft.settings));
    return finish(std::move(errors), std::move(kind), std::move(draft));
}

}  // namespace hub::fleet::notifications::channels
