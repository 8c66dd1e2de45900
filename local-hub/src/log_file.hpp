#pragma once

// A log file of the hub folder's logs/, kept to 1 MiB: a full file moves to
// NAME.1 (and on to NAME.4), so at most five files of each log remain.

#include <filesystem>
#include <string_view>

namespace pelko::local_hub {

class LogFile {
  public:
    static constexpr std::size_t file_limit = 1024 * 1024;
    static constexpr int files_kept = 5;

    explicit LogFile(std::filesystem::path path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends one line (a line end is added). Failures to write a log are
    // not the hub's: they are dropped.
    void line(std::string_view text);

  private:
    void open();
    void rotate();
    std::filesystem::path path_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

}  // namespace pelko::local_hub
