#pragma once

// The checks of what a builder uploads: the list of release files it asks
// addresses for, and the updater feed it proposes, kept in one canonical
// compact form.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/builds/model.hpp"

namespace hub::fleet::builds::upload {

inline constexpr std::size_t kMaxFiles = 8;
inline constexpr std::size_t kFeedBytes = 65536;

// 1 to 8 files, each a plain name used once (letter case ignored), a SHA-256
// of 64 hexadecimal digits and a size above zero: the files in the given
// order with their digests in lower case, or the field error on "files" of
// the first that fails.
std::expected<std::vector<UploadedFile>, api_errors::FieldError> files(
    std::vector<UploadedFile> requested);

// A JSON object of at most 64 KiB, written again compactly with every
// object's members in byte order of their names (a repeated name keeps its
// last value), or the field error on "feed".
std::expected<std::string, api_errors::FieldError> feed(std::string_view text);

}  // namespace hub::fleet::builds::upload
