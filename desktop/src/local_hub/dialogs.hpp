#pragma once

// The local hub's two native dialogs, shown modal over the main window on
// the GTK thread while the calling worker waits for the answer.

#include <filesystem>
#include <optional>
#include <variant>

namespace pelko_desktop::local_hub::dialogs {

inline constexpr const char* recover_title = "Recover the account";
inline constexpr const char* recover_text =
    "This sets a new password and a new authenticator for the operator account of the hub on "
    "this computer. Every sign-in to the hub ends, on every device.\n\nContinue only if you "
    "asked for this yourself.";

// Whether the operator chose "Recover". Blocking; never call on the GTK
// thread.
bool confirm_replacement();

struct Cancelled {};
struct NotLocal {};
using SaveAnswer = std::variant<Cancelled, NotLocal, std::filesystem::path>;

// The save dialog for the key copy, suggesting "pelko-hub-key". Blocking.
SaveAnswer choose_key_destination();

}  // namespace pelko_desktop::local_hub::dialogs
