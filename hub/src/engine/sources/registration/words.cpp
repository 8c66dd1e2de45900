/*
 * Turns one snapshot of a connect attempt into the operator's text and, where an App may be left
 * on GitHub, the address for removing it. Both functions read only what they are given and choose
 * by phase first, then by failure and by whether the App is known. They choose separately, so a
 * new phase or failure has to be thought through in both, or text and address may disagree.
 */
#include "engine/sources/registration/words.hpp"

#include "provider_github/registration.hpp"

namespace hub::engine::sources::registration::words {

namespace {

// For failures where GitHub may have made an App that the hub cannot name; the operator gets a
// prefix to look for instead of a slug.
constexpr std::string_view cleanup_hint =
    "If GitHub lists a new App that starts with \"pelko-\", delete it.";

// Sizes the result once before appending; callers with two parts pass an empty third.
std::string cat(std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

}  // namespace

std::string message(const shown::Snapshot& s) {
    // Points into the snapshot, so it is valid only as long as s is; null means the App is not
    // known.
    const shown::App* app = s.app ? &*s.app : nullptr;
    switch (s.phase) {
        case shown::Phase::WaitingForBrowser:
            return "Opening GitHub in your browser.";
        case shown::Phase::AtGithub:
            return "Waiting for you on GitHub. Press \"Create GitHub App\". If GitHub says the "
                   "name "
                   "is taken, change the name there and press it again.";
        case shown::Phase::AppCreated:
            return cat("The App ", app ? std::string_view(app->slug) : "for Pelko",
                       " is made. Press Install on GitHub.");
        case shown::Phase::Connected:
            if (s.account && s.account->first_sync_started) {
                return "GitHub is connected. The first sync has started.";
            }
            return "GitHub is connected. Projects is off, so Pelko does not read it yet. Set "
                   "Projects on in Settings > Extensions.";
        case shown::Phase::Cancelled:
            if (app) {
                return cat("Cancelled. The App ", app->slug,
                           " is still on GitHub. Delete it there.");
            }
            return "Cancelled.";
        case shown::Phase::Failed:
            break;
    }
    // Of the listed phases only Failed gets here. A snapshot without a failure is worded as
    // ReplyUnusable.
    auto failure = s.failure.value_or(shown::Failure::ReplyUnusable);
    switch (failure) {
        case shown::Failure::Expired:
            if (app) {
                return cat("The App ", app->slug,
                           " was made but not installed in time. Pelko does not use it. Delete it "
                           "on GitHub, then start again.");
            }
            return "The connection was not finished in time. Press Connect GitHub to start again.";
        case shown::Failure::ExchangeRefused:
            return cat("GitHub did not accept the reply from its page. Start again. ", cleanup_hint,
                       "");
        case shown::Failure::GithubUnreachable:
            return cat("The hub could not reach GitHub to finish making the App. Start again. ",
                       cleanup_hint, "");
        case shown::Failure::ReplyUnusable:
            if (app) {
                return cat("GitHub's reply could not be used. Delete the App ", app->slug,
                           " on GitHub, then start again.");
            }
            return cat("GitHub's reply could not be used. Start again. ", cleanup_hint, "");
        case shown::Failure::KeyRefused:
            return cat("GitHub refused the new App's key. Delete the App ",
                       app ? std::string_view(app->slug) : "it made",
                       " on GitHub, then start again.");
    }
    // Every listed failure has returned by now; a value outside them gives an empty text.
    return {};
}

// A cancelled attempt has an address only when its App is known. A failed one also has it without
// an App, as after ExchangeRefused, and then it leads to the general list; Expired without an App
// gives nothing.
std::optional<std::string> settings_url(const shown::Snapshot& s, std::string_view web_origin) {
    bool shown = false;
    if (s.phase == shown::Phase::Cancelled) {
        shown = s.app.has_value();
    } else if (s.phase == shown::Phase::Failed) {
        shown = s.app.has_value() || (s.failure && *s.failure != shown::Failure::Expired);
    }
    if (!shown) {
        return std::nullopt;
    }
    std::string path;
    if (s.app) {
        // Passed by address below, so it has to live until that call returns.
        source_exchange::AppOwner owner{s.app->owner_login, s.app->owner_id,
                                        s.app->owner_is_organisation};
        path = provider_github::registration::paths::settings_path(&owner, s.app->slug);
    } else {
        path = provider_github::registration::paths::settings_path(nullptr, std::nullopt);
    }
    std::string url(web_origin);
    url += path;
    return url;
}

}  // namespace hub::engine::sources::registration::words
