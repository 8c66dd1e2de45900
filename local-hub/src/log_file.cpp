// Appending to a log file and moving full ones aside.

#include "log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace pelko::local_hub {

// Appends through one descriptor kept open, while size_ tracks the file's length so that line()
// can decide to rotate without asking the system. rotate() closes, renames and reopens. When
// opening fails, fd_ stays -1 and line() drops its text.
LogFile::LogFile(std::filesystem::path path) : path_(std::move(path)) {
    open();
}

LogFile::~LogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void LogFile::open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void LogFile::rotate() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    const std::string base = path_.string();
    // Runs from the oldest down, so each name is vacated before the next file takes it: .3 to .4
    // first, the plain name to .1 last.
    for (int i = files_kept - 1; i >= 1; --i) {
        const std::string from = i == 1 ? base : base + "." + std::to_string(i - 1);
        ::rename(from.c_str(), (base + "." + std::to_string(i)).c_str());
    }
    open();
}

void LogFile::line(std::string_view text) {
    std::string bytes(text);
    bytes += '\n';
    // An empty file is not rotated, even for a line above the limit.
    if (size_ > 0 && size_ + bytes.size() > file_limit) {
        rotate();
    }
    if (fd_ < 0) {
        return;
    }
    std::string_view rest(bytes);
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n <= 0) {
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::size_t>(n);
    }
}

}  // namespace pelko::local_hub
