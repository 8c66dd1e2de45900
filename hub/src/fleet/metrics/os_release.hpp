#pragma once

// The Linux distribution a device names in its /etc/os-release.

#include <optional>
#include <string>
#include <string_view>

namespace hub::fleet::metrics::commands::os_release {

// The ID= value of the last ID= line, when it is 1 to 32 of [a-z0-9._-]
// (one pair of surrounding quotes dropped).
std::optional<std::string> distribution(std::string_view text);

}  // namespace hub::fleet::metrics::commands::os_release
