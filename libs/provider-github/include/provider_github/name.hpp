#pragma once

// Checking a repository's full name before it goes into a path, and encoding
// a branch or ref for a path.

#include <string>
#include <string_view>

namespace provider_github::name {

// Whether "owner/name" can be put into a path: one "/", both sides non-empty,
// neither "." nor "..", every byte an ASCII letter, digit, "-", "." or "_".
// Lengths are not bounded here.
bool check(std::string_view full_name);

// ASCII letters, digits, "-", ".", "/", "_" and "~" stay; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string encode_branch(std::string_view ref);

}  // namespace provider_github::name
