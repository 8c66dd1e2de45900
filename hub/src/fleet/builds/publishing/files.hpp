#pragma once

// The release files of a target: which names a job of that target and
// version uploads, and the content type each is stored with.

#include <optional>
#include <string_view>

#include "fleet/builds/model.hpp"

namespace hub::fleet::builds::publishing::files {

inline constexpr std::string_view kSums = "SHA256SUMS";

// "text/plain; charset=utf-8" for SHA256SUMS; for linux-x86_64
// Pelko_<version>_amd64.AppImage; for darwin-universal Pelko.app.tar.gz and
// Pelko_<version>_universal.dmg. None for any other name (compared byte for
// byte).
std::optional<std::string_view> content_type(Target target, const Version& version,
                                             std::string_view name);

}  // namespace hub::fleet::builds::publishing::files
