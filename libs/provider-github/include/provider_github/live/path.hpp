#pragma once

// The pieces of a live read that come from the operator: a file path inside
// a repository and a ref given as a query value.

#include <expected>
#include <string>
#include <string_view>

#include "source_exchange/exchange.hpp"

namespace provider_github::live::path {

// "/contents/" and the path, each piece percent-encoded; "path_unusable"
// for more than 1,024 bytes or 40 pieces, an empty, "." or ".." piece, a
// piece over 255 bytes or one holding a control character or "\".
std::expected<std::string, source_exchange::Problem> contents_tail(std::string_view path);

// The ref unchanged, or "ref_unusable" with `subject`: 1 to 255 bytes, not
// beginning with "-", no "..", no control character or white space.
std::expected<std::string, source_exchange::Problem> ref_value(std::string_view ref,
                                                               std::string_view subject);

}  // namespace provider_github::live::path
