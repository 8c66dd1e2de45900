#pragma once

// The small self-contained pages the connect routes answer the operator's
// browser with: fixed notices, the entry page and the hand-over page that
// posts the App manifest to GitHub. They load nothing; the one script is a
// fixed inline line that the hand-over page's policy names by its digest.

#include <string>
#include <string_view>

namespace hub::engine::sources::registration::pages {

enum class Notice {
    LinkEnded,
    SignIn,
    NotFromPage,
    NothingWaiting,
    ElsewhereOrOld,
    StepDone,
    TryLater,
    AllConnected,
    AppMade,
    IfInstalled,
    CouldNotConnect,
};

inline constexpr std::string_view hand_over_script = "document.forms[0].submit();";

std::string_view text(Notice kind);
std::string notice(Notice kind);
std::string entry();
// Posts `manifest` as the field "manifest" to `target` and submits itself.
std::string to_github(std::string_view target, std::string_view manifest);
// Allows the hand-over script and the frame's style, and posting only to
// GitHub's web origin.
std::string to_github_policy(std::string_view web_origin);
// The text safe inside an HTML attribute or element.
std::string escape(std::string_view text);

}  // namespace hub::engine::sources::registration::pages
