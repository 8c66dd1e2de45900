#pragma once

// Where the bundler leaves the release files inside the clone, their stable
// names, the copies of built programs into the bundler's places, and the
// containment rules by which the builder opens a built file only when it
// really lies inside the build's own folder. Every failure is "bundle".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "builder/error.hpp"

namespace pelko_desktop::builder::artifact {

namespace fs = std::filesystem;

// The product word of every stable release name, and the product name the
// bundler names what it builds after.
inline constexpr std::string_view product = "Pelko";
inline constexpr std::string_view display_name = "pelko.app";

// An open read-only file, closed when it goes.
class File {
  public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    ~File();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

template <class T>
using Result = std::expected<T, BuilderError>;

fs::path bundle_folder(const fs::path& clone, bool mac);
fs::path updater_file(const fs::path& clone, bool mac, std::string_view version);
std::optional<fs::path> dmg_file(const fs::path& clone, bool mac, std::string_view version);
// The bundler's own name of the release file.
fs::path built_file(const fs::path& clone, bool mac, std::string_view version);

Result<void> clear_bundle(const fs::path& clone, bool mac);
Result<void> stabilize_names(const fs::path& clone, bool mac, std::string_view version);

Result<fs::path> own_folder(const fs::path& folder, const fs::path& path);
Result<fs::path> own_file(const fs::path& folder, const fs::path& path);
// A regular file inside the folder, opened without following a final link,
// with exactly one hard link (open_built: any number).
Result<File> open_own(const fs::path& folder, const fs::path& path);
Result<File> open_built(const fs::path& folder, const fs::path& path);
Result<std::string> header(const fs::path& folder, const fs::path& path, std::size_t limit);
Result<void> stage(const fs::path& folder, const fs::path& built, const fs::path& destination);

}  // namespace pelko_desktop::builder::artifact
