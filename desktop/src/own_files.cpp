// The desktop's own folders and files, opened one step at a time from the
// app's folder, each checked on its descriptor.

#include "own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelko_desktop::own_files {
namespace {

namespace fs = std::filesystem;

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;
constexpr mode_t others_write = S_IWGRP | S_IWOTH;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::error_code refused() {
    return std::make_error_code(std::errc::permission_denied);
}

// One name of a path below a folder: never one that leaves it.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The folder at fd is this user's; `narrowed` is the mode it may keep at
// most, applied when it has more.
std::error_code own_folder(int fd, mode_t narrowed, bool root) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return last_error();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return refused();
    }
    const mode_t mode = st.st_mode & 07777;
    // A shared folder (/tmp, say) is no app folder, and stays as it is.
    if (root && (mode & S_ISVTX) != 0) {
        return refused();
    }
    if ((mode & ~narrowed) != 0 && ::fchmod(fd, mode & narrowed) != 0) {
        return last_error();
    }
    return {};
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<Fd, std::error_code> folder(const fs::path& root, const fs::path& below) {
    if (root.empty() || !root.has_filename()) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    std::error_code ec;
    if (root.has_parent_path()) {
        fs::create_directories(root.parent_path(), ec);
    }
    if (::mkdir(root.c_str(), folder_mode) != 0 && errno != EEXIST) {
        return std::unexpected(last_error());
    }
    Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0) {
        return std::unexpected(last_error());
    }
    // The root keeps what its owner gave the others but writing.
    if (auto e = own_folder(at.get(), 07777 & ~others_write, true)) {
        return std::unexpected(e);
    }
    for (const auto& part : below) {
        const std::string name = part.string();
        if (!plain_name(name)) {
            return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        }
        if (::mkdirat(at.get(), name.c_str(), folder_mode) != 0 && errno != EEXIST) {
            return std::unexpected(last_error());
        }
        Fd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            return std::unexpected(last_error());
        }
        if (auto e = own_folder(next.get(), folder_mode, false)) {
            return std::unexpected(e);
        }
        at = std::move(next);
    }
    return at;
}

std::expected<Fd, std::error_code> file(const Fd& folder, const std::string& name, int flags) {
    if (!plain_name(name)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    // Not blocking on a FIFO in its place: it is refused below.
    Fd f(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  file_mode));
    if (f.get() < 0) {
        return std::unexpected(last_error());
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        return std::unexpected(refused());
    }
    if ((st.st_mode & 07777) != file_mode && ::fchmod(f.get(), file_mode) != 0) {
        return std::unexpected(last_error());
    }
    const int status = ::fcntl(f.get(), F_GETFL);
    if (status < 0 || ::fcntl(f.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        return std::unexpected(last_error());
    }
    return f;
}

std::error_code rename(const Fd& folder, const std::string& from, const std::string& to) {
    if (!plain_name(from) || !plain_name(to)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (::renameat(folder.get(), from.c_str(), folder.get(), to.c_str()) != 0) {
        return last_error();
    }
    return {};
}

std::error_code remove(const Fd& folder, const std::string& name) {
    if (!plain_name(name)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return last_error();
    }
    return {};
}

}  // namespace pelko_desktop::own_files
