#pragma once

// "Did you mean …?" hints: the known names closest to a misspelt one.

#include <string>
#include <string_view>
#include <vector>

namespace graphql::validation {

// The options within a small edit distance of `input` (a change of letter
// case counts as one edit), closest first.
std::vector<std::string_view> suggestion_list(std::string_view input,
                                              const std::vector<std::string_view>& options);

// " Did you mean \"a\", \"b\", or \"c\"?" (at most five names), with an
// optional phrase after "mean"; empty without suggestions.
std::string did_you_mean(const std::vector<std::string_view>& suggestions,
                         std::string_view phrase = {});

}  // namespace graphql::validation
