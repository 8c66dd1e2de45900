/*
 * Checks an Apprise channel draft and builds the outcome from it: the settings, the secret and the
 * names of the secret fields that were set or cleared. Creating and changing a channel run the
 * same checks on server, tags and secret, and gather the problems of all three before refusing.
 * sent_secret moves the secret out of the draft, so it can run only once per draft. A change that
 * brings no secret falls back to the stored one, provided that neither server nor mode differs.
 */
#include "fleet/notifications/channels/apprise.hpp"

#include "fleet/notifications/channels/apprise_url.hpp"
#include "fleet/notifications/channels/rules.hpp"

namespace hub::fleet::notifications::channels::apprise {

namespace {

constexpr std::string_view kServer = "settings.apprise.server";
constexpr std::string_view kTags = "settings.apprise.tags";
constexpr std::string_view kUrls = "settings.apprise.urls";
constexpr std::string_view kKey = "settings.apprise.key";
constexpr std::size_t kMostTags = 20;
constexpr std::size_t kTagLimit = 64;
constexpr std::size_t kMostUrls = 20;
constexpr std::size_t kKeyLimit = 128;
// The wording repeats kMostUrls, so the two have to change together; the tag message below does
// the same with its limits.
constexpr std::string_view kEnterUrls = "Enter 1 to 20 Apprise URLs.";

bool word_chars(std::string_view s, std::string_view extra) {
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos)) {
            return false;
        }
    }
    return true;
}

// The whole list gets one problem at most, and an empty list passes. The limit counts bytes, which
// equal characters here because word_chars admits only ASCII.
std::optional<FieldError> checked_tags(const std::vector<std::string>& tags) {
    bool fits = tags.size() <= kMostTags;
    for (const std::string& t : tags) {
        fits = fits && !t.empty() && t.size() <= kTagLimit && word_chars(t, "_-.");
    }
    if (!fits) {
        return FieldError::make(
            kTags, "Use at most 20 tags of letters, digits, _, - and ., each at most 64.");
    }
    return std::nullopt;
}

// Takes the server as the checked origin and only mode and tags from the draft. The secret must
// already be of the draft's mode, as nothing here compares the two.
std::expected<Outcome, Problems> outcome(const AppriseDraft& draft, std::string server, Sent secret,
                                         Touched touched) {
    Outcome out{std::nullopt, std::move(touched),
                AppriseSettings{std::move(server), draft.mode, draft.tags}};
    AppriseSecrets secrets;
    if (auto* urls = std::get_if<std::vector<Secret>>(&secret)) {
        secrets.value = std::move(*urls);
    } else {
        secrets.value = std::move(std::get<Secret>(secret));
    }
    out.secrets = std::move(secrets);
    return out;
}

std::string_view secret_name(AppriseMode mode) {
    return mode == AppriseMode::StatelessUrls ? "urls" : "key";
}

}  // namespace

// A secret that was sent is returned even when it is refused, so the caller does not add a second
// "enter it" problem; the caller must therefore look at errors before using it. An absent key
// gives nothing and no problem, an empty key gives a value and a problem.
std::optional<Sent> sent_secret(AppriseDraft& draft, Problems& errors) {
    if (draft.mode == AppriseMode::ConfigKey) {
        // An empty list for the other mode is tolerated, a filled one is a problem; both are
        // dropped.
        if (draft.urls && !draft.urls->empty()) {
            errors.push_back(FieldError::make(kUrls, "Send URLs only in the stateless mode."));
        }
        draft.urls.reset();
        if (!draft.key) {
            return std::nullopt;
        }
        // This view points into the draft's secret, so every check has to finish before the move
        // below.
        const std::string_view key = draft.key->text();
        if (!rules::is_utf8(key)) {
            errors.push_back(FieldError::make(kKey, "Enter text."));
        } else if (key.empty() || key.size() > kKeyLimit || !word_chars(key, "_-")) {
            errors.push_back(FieldError::make(
                kKey, "Enter the configuration key: letters, digits, _ and -, at most 128."));
        }
        Sent out = std::move(*draft.key);
        draft.key.reset();
        return out;
    }
    if (draft.key && !draft.key->empty()) {
        errors.push_back(FieldError::make(kKey, "Send a key only in the config-key mode."));
    }
    draft.key.reset();
    // An absent list means nothing was sent, while an empty list counts as sent and is refused
    // below.
    if (!draft.urls) {
        return std::nullopt;
    }
    std::vector<Secret> urls = std::move(*draft.urls);
    draft.urls.reset();
    if (urls.empty() || urls.size() > kMostUrls) {
        errors.push_back(FieldError::make(kUrls, kEnterUrls));
    } else {
        // Stops at the first refused URL, so a list with several bad ones yields a single problem.
        for (const Secret& u : urls) {
            if (!rules::is_utf8(u.text())) {
                errors.push_back(FieldError::make(kUrls, "Enter text."));
                break;
            }
            const auto verdict = apprise_url::permitted(u.text());
            if (verdict != apprise_url::Verdict::Permitted) {
                errors.push_back(FieldError::make(kUrls, apprise_url::message(verdict)));
                break;
            }
        }
    }
    return Sent(std::move(urls));
}

std::expected<Outcome, Problems> new_channel(AppriseDraft draft) {
    Problems problems;
    auto server = rules::server_origin(kServer, draft.server);
    if (!server) {
        problems.push_back(std::move(server.error()));
    }
    if (auto p = checked_tags(draft.tags)) {
        problems.push_back(std::move(*p));
    }
    auto sent = sent_secret(draft, problems);
    // A new channel has no stored secret to fall back on, so a missing one is a problem here.
    if (!sent) {
        if (draft.mode == AppriseMode::StatelessUrls) {
            problems.push_back(FieldError::make(kUrls, kEnterUrls));
        } else {
            problems.push_back(FieldError::make(kKey, "Enter the configuration key."));
        }
    }
    // Past this check both server and sent hold a value, because the lack of either has added a
    // problem.
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    Touched touched;
    touched.set.emplace_back(secret_name(draft.mode));
    return outcome(draft, std::move(*server), std::move(*sent), std::move(touched));
}

std::expected<Outcome, Problems> change(const AppriseSettings& stored, Kept kept,
                                        AppriseDraft draft) {
    Problems problems;
    auto server = rules::server_origin(kServer, draft.server);
    bool moved = false;
    if (!server) {
        problems.push_back(std::move(server.error()));
    } else {
        // Compares the checked origin, not the draft's raw text. A refused server leaves moved
        // false, and its own problem already stops the change.
        moved = *server != stored.server;
    }
    if (auto p = checked_tags(draft.tags)) {
        problems.push_back(std::move(*p));
    }
    auto sent = sent_secret(draft, problems);
    const bool mode_changed = draft.mode != stored.mode;
    // A stored secret is not carried to another server, and one of the other mode is of the wrong
    // kind. When both changed, only the mode is reported.
    if (!sent && (moved || mode_changed)) {
        const bool stateless = draft.mode == AppriseMode::StatelessUrls;
        if (mode_changed) {
            problems.push_back(
                stateless
                    ? FieldError::make(kUrls, "The mode changed: enter the Apprise URLs.")
                    : FieldError::make(kKey, "The mode changed: enter the configuration key."));
        } else {
            problems.push_back(
                stateless
                    ? FieldError::make(kUrls, "The server changed: enter the Apprise URLs again.")
                    : FieldError::make(kKey,
                                       "The server changed: enter the configuration key again."));
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    Touched touched;
    // A mode change gets here only with a new secret. Going from URLs to a key records "urls" as
    // cleared and "key" as set.
    if (mode_changed) {
        touched.cleared.emplace_back(secret_name(stored.mode));
    }
    if (sent) {
        touched.set.emplace_back(secret_name(draft.mode));
        return outcome(draft, std::move(*server), std::move(*sent), std::move(touched));
    }
    // Reached only with server and mode unchanged and no new secret, so the stored secret fits the
    // draft's mode. It is opened no earlier, so a change that brings its own secret does not
    // depend on opening the old one.
    auto old = opened<AppriseSecrets>(kept);
    if (!old) {
        return std::unexpected(outcome::unopened());
    }
    Sent stored_secret;
    if (auto* urls = std::get_if<std::vector<Secret>>(&old->value)) {
        stored_secret = std::move(*urls);
    } else {
        stored_secret = std::move(std::get<Secret>(old->value));
    }
    // touched is still empty here, since keeping a secret neither sets nor clears one.
    return outcome(draft, std::move(*server), std::move(stored_secret), std::move(touched));
}

}  // namespace hub::fleet::notifications::channels::apprise
