#pragma once

// UTF-8 as the probes meet it in what targets send: checked strictly, or
// read with every broken sequence replaced.

#include <string>
#include <string_view>

namespace hub::fleet::checks::probe::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values past U+10FFFF).
bool valid(std::string_view bytes);

// The bytes with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace hub::fleet::checks::probe::utf8
