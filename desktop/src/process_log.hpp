#pragma once

// The process log: one line per record in D/logs/Pelko.log, INFO and more
// severe, the time in UTC, the target and the message escaped so that a
// record stays one line; set aside at 1 MiB, five old files kept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_desktop::process_log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Time {
    std::int32_t year;
    std::uint8_t month, day, hour, minute, second;
};

namespace line {
void push_escaped(std::string& out, std::string_view text);
std::string line_of(const Time& time, Level level, std::string_view target,
                    std::string_view message);
}  // namespace line

inline constexpr std::uintmax_t rotate_at = 1048576;
inline constexpr int kept_files = 5;

// The log folder (D/logs), or nothing without a home folder.
std::optional<std::filesystem::path> folder();

// Opens the log in `folder` (made owner-only when missing) below the folder
// above it: the folder, the log and the files set aside are the desktop
// user's own, none of them a link, or nothing is written. Without a call
// every record is dropped.
bool open(const std::filesystem::path& folder);

void write(Level level, std::string_view target, std::string_view message);
inline void warn(std::string_view target, std::string_view message) {
    write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
    write(Level::Info, target, message);
}

// A record from a page through the log plugin: "webview::LOCATION", or
// "webview" without a location.
void from_page(int level, std::string_view message, std::string_view location);

enum class Error { Unavailable, Failed };
std::string_view code(Error error);
std::string_view message(Error error);

// process_log_folder_open: blocking.
std::optional<Error> open_folder();

}  // namespace pelko_desktop::process_log
