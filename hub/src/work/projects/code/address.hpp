#pragma once

// The web address of a file of a repository on GitHub at a ref.

#include <string>
#include <string_view>

namespace hub::work::projects::code::address {

// The repository's address without its trailing "/"s, "/blob/", the ref and
// "/", then the path, the ref and the path each through `encoded`.
std::string file(std::string_view repository_address, std::string_view ref, std::string_view path);

// The text with every byte but ASCII letters, digits, "-", ".", "/", "_" and
// "~" written as "%" and two upper-case hexadecimal digits; "/" stays, so a
// path's parts and a ref holding "/" keep their separators.
std::string encoded(std::string_view text);

}  // namespace hub::work::projects::code::address
