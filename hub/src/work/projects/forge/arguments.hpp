#pragma once

// The small checks of live read arguments, each refusing with one field
// error before anything is sent to GitHub, and the cut of long texts read
// from GitHub.

#include <cstdint>
#include <string>
#include <string_view>

#include "api_errors.hpp"
#include "work/projects/forge/read.hpp"

namespace hub::work::projects::forge {

// The largest number GitHub's identifiers reach here (2^53).
inline constexpr std::uint64_t largest_github_number = 9007199254740992ULL;

// An identifier GitHub gives as a number and the API passes as text (a
// run's id): ASCII digits only (leading zeros accepted), 1 to 2^53; else
// VALIDATION on `argument`: "Give GitHub's number, as digits."
api_errors::Result<std::uint64_t> digits(std::string_view text, std::string_view argument);

// An issue or pull request number: 1 or more; else VALIDATION on `number`.
api_errors::Result<std::uint64_t> number(std::int32_t value);

namespace argument {

// The provider's refusal of a ref or a path as a field error on `ref` or
// `path`; a built request, and every other refusal, pass unchanged.
api_errors::Result<Built> checked(Built built);

}  // namespace argument

namespace text {

struct Kept {
    std::string text;
    bool cut = false;
};

// The first `limit` characters (Unicode scalar values, not bytes) of the
// text, and whether any were dropped; no mark is added.
Kept cut(std::string text, std::size_t limit);

}  // namespace text

}  // namespace hub::work::projects::forge
