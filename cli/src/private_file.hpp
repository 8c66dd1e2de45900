#pragma once

// Writing a user's settings file: owner-only, whole, under a temporary name
// that a rename puts in place.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace cli::private_file {

struct PrivateFileError {
    std::error_code error;
};

// Makes the folder and each missing parent, each owner-only (0700).
std::expected<void, PrivateFileError> make_folders(const std::filesystem::path& folder);

// Creates the folder (0700 for each folder made), writes the bytes to a new
// ".tmp-XXXXXX" file (0600), flushes it, renames it to name and flushes the
// folder. With keep_existing the rename fails instead when name exists. No
// temporary file is left behind by a failure.
std::expected<void, PrivateFileError> save(const std::filesystem::path& folder,
                                           std::string_view name, std::string_view bytes,
                                           bool keep_existing = false);

}  // namespace cli::private_file
