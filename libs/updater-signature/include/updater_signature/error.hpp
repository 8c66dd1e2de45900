#pragma once

// Why a minisign key could not be read or a signature not be made or
// checked: six kinds, each shown as one fixed text.

#include <string_view>

namespace updater_signature {

enum class SignatureError {
    NotAKey,
    NeedsPassword,
    WrongPassword,
    NotVerified,
    OtherVersion,
    OtherFile
};

std::string_view display(SignatureError e);

}  // namespace updater_signature
