#pragma once

// What the desktop writes under its own data and configuration folders:
// opened through folders of this user's that nobody else may write, never
// through a link, and owner-only, whoever else can reach the folder above.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace pelko_desktop::own_files {

// An open descriptor, closed with it.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    // The descriptor, no longer closed with this.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// The folder `below` (names, no "." or "..") in `root`, the app's own data
// or configuration folder. The root is made when missing (0700, with its
// missing parents as the system makes them) and must be this user's, no
// link, and no folder others share (a sticky one); the folders below are
// made owner-only when missing, and each must be this user's and no link.
// Whatever of them others could write is narrowed to its owner.
std::expected<Fd, std::error_code> folder(const std::filesystem::path& root,
                                          const std::filesystem::path& below = {});

// The file `name` in the folder, opened with `flags` (the link itself is
// never followed, nor kept open across an exec): a regular file of this
// user's with no other name, narrowed to its owner's reading and writing.
std::expected<Fd, std::error_code> file(const Fd& folder, const std::string& name, int flags);

// A name of the folder given another, replacing what held it; a link is
// moved as a link.
std::error_code rename(const Fd& folder, const std::string& from, const std::string& to);

// The folder's entry of the name removed (a link as a link); none there is
// no error.
std::error_code remove(const Fd& folder, const std::string& name);

}  // namespace pelko_desktop::own_files
