#pragma once

// Deployment signs found in a repository's file paths: hosting and container
// configuration files, outside hidden, vendored, example, test and
// documentation folders.

#include <string>
#include <string_view>
#include <vector>

#include "provider_github/record.hpp"

namespace provider_github::signs {

// The JSON configuration file of the desktop application shell whose sign is
// stored as "shell_conf".
inline constexpr std::string_view shell_conf_file = "tauri.conf.json";

// The most signs of one kind that are given.
inline constexpr std::size_t per_kind = 5;

// Grouped by kind in the order of `record::SignKind`, each kind's paths
// shortest first (then in byte order), repeats dropped, at most five.
std::vector<record::Sign> from_paths(const std::vector<std::string_view>& paths);

}  // namespace provider_github::signs
