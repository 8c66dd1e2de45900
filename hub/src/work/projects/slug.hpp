#pragma once

// A project's slug, made once from the full name of the repository that
// brings the project in: lower-case letters and digits in runs joined by
// single hyphens, free among the slugs already taken.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hub::work::projects::slug {

// The longest parts made from a repository's name and from its owner.
inline constexpr std::size_t name_limit = 64;
inline constexpr std::size_t owner_limit = 40;
// Stands for a name that gives no slug character at all.
inline constexpr std::string_view fallback = "project";

// The slug characters of `text`, at most `limit` of them; possibly empty.
std::string plain(std::string_view text, std::size_t limit);

// The slug of the part after the first "/" (the whole text without one), or
// "project"; every slug `for_repository` can give begins with it.
std::string stem(std::string_view full_name);

// The stem when free; else with the owner's slug added; else that with
// "-2", "-3", ... added, the first that is not taken.
std::string for_repository(std::string_view full_name, const std::vector<std::string>& taken);

}  // namespace hub::work::projects::slug
