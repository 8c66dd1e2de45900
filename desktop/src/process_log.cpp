// The process log's file, its rotation and its line format.

#include "process_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "own_files.hpp"
#include "paths.hpp"
#include "runners.hpp"

namespace pelko_desktop::process_log {
namespace {

// Appends one-line records to a log file and shifts it through numbered names as it grows. open()
// has to succeed first, since write() drops records while the shared sink holds no stream. write()
// formats its text before taking the sink's lock, then checks the size, rotates if needed, writes
// and flushes under it. Page records and the warning from open_folder() pass through write() as
// well.
constexpr const char* file_name = "Pelko.log";

// A null out is the closed state. The folder stays open beside it, so that rotation renames and
// reopens in the same folder open() was given. Both change only with the lock held.
struct Sink {
    std::mutex lock;
    own_files::Fd folder;
    std::FILE* out = nullptr;
};

Sink& sink() {
    static Sink s;
    return s;
}

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            break;
    }
    return "TRACE";
}

// Control characters, line and paragraph separators, and the bidirectional embeddings, overrides
// and isolates: they could break a record's line or reorder how it is displayed.
bool escaped(std::uint32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The next character of `text` at `i`: its code point and length, or
// nothing for a byte that starts no valid sequence.
std::optional<std::pair<std::uint32_t, std::size_t>> next(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80         ? 1
                            : (c >> 5) == 6  ? 2
                            : (c >> 4) == 14 ? 3
                            : (c >> 3) == 30 ? 4
                                             : 0;
    if (len == 0 || i + len > text.size()) {
        return std::nullopt;
    }
    // The mask keeps the lead byte's payload bits, and each continuation byte adds six more. E2 80
    // AE: E2 & 0F is 2, then 0x80, then 0x202E, which escaped() catches.
    std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return std::pair{cp, len};
}

// The log file in the folder, opened to append to: nothing when it is not
// the desktop user's own.
std::FILE* append_to(const own_files::Fd& folder) {
    auto f = own_files::file(folder, file_name, O_WRONLY | O_APPEND | O_CREAT);
    // O_APPEND alone leaves a new descriptor at offset 0. Moving to the end lets the position
    // write() reads count what the file already holds.
    if (!f || ::lseek(f->get(), 0, SEEK_END) < 0) {
        return nullptr;
    }
    std::FILE* out = ::fdopen(f->get(), "a");
    if (out != nullptr) {
        // The stream now owns the descriptor. Had fdopen failed, f would still close it.
        f->release();
    }
    return out;
}

// Expects the lock held and an open stream. The oldest file goes first, then names move from the
// highest down (4 to 5, then 3 to 4), since the other order would overwrite files not yet moved.
// Failed renames are ignored; if reopening fails, out stays null and later records are dropped.
void rotate(Sink& s) {
    std::fclose(s.out);
    s.out = nullptr;
    const auto name = [](int n) { return fmt::format("{}.{}", file_name, n); };
    own_files::remove(s.folder, name(kept_files));
    for (int n = kept_files - 1; n >= 1; --n) {
        own_files::rename(s.folder, name(n), name(n + 1));
    }
    own_files::rename(s.folder, file_name, name(1));
    s.out = append_to(s.folder);
}

}  // namespace

namespace line {

void push_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto ch = next(text, i);
        if (!ch) {
            // Not UTF-8: shown as the replacement character.
            out.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so a valid character right after a broken sequence
            // survives: E2 80 41 gives two replacement characters and "A".
            ++i;
            continue;
        }
        const auto [cp, len] = *ch;
        if (!escaped(cp)) {
            out.append(text.substr(i, len));
        } else if (cp == '\t') {
            out.append("\\t");
        } else if (cp == '\n') {
            out.append("\\n");
        } else if (cp == '\r') {
            out.append("\\r");
        } else {
            out.append(fmt::format("\\u{{{:x}}}", cp));
        }
        i += len;
    }
}

std::string line_of(const Time& t, Level level, std::string_view target, std::string_view message) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z [{}] [", t.year, t.month,
                                  t.day, t.hour, t.minute, t.second, level_word(level));
    push_escaped(out, target);
    out.append("] ");
    push_escaped(out, message);
    return out;
}

}  // namespace line

std::optional<std::filesystem::path> folder() {
    auto d = paths::data();
    if (!d) {
        return std::nullopt;
    }
    return *d / "logs";
}

bool open(const std::filesystem::path& where) {
    auto folder = own_files::folder(where.parent_path(), where.filename());
    auto& s = sink();
    std::lock_guard guard(s.lock);
    // The previous stream is closed even when the new folder could not be opened, so a failed call
    // leaves logging off.
    if (s.out != nullptr) {
        std::fclose(s.out);
        s.out = nullptr;
    }
    if (!folder) {
        s.folder = {};
        return false;
    }
    s.folder = std::move(*folder);
    s.out = append_to(s.folder);
    return s.out != nullptr;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level == Level::Debug || level == Level::Trace) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    const Time t{tm.tm_year + 1900,
                 static_cast<std::uint8_t>(tm.tm_mon + 1),
                 static_cast<std::uint8_t>(tm.tm_mday),
                 static_cast<std::uint8_t>(tm.tm_hour),
                 static_cast<std::uint8_t>(tm.tm_min),
                 static_cast<std::uint8_t>(tm.tm_sec)};
    auto text = line::line_of(t, level, target, message);
    text.push_back('\n');
    auto& s = sink();
    std::lock_guard guard(s.lock);
    if (s.out == nullptr) {
        return;
    }
    const long at = std::ftell(s.out);
    // At 1048500 bytes a 100-byte record would reach 1048600, past the limit, and goes to a fresh
    // file. An empty file is never rotated, so a record larger than the limit is still written
    // whole.
    if (at >= 0 && static_cast<std::uintmax_t>(at) + text.size() > rotate_at && at > 0) {
        rotate(s);
        if (s.out == nullptr) {
            return;
        }
    }
    std::fwrite(text.data(), 1, text.size(), s.out);
    std::fflush(s.out);
}

// Numbers above 5 count as errors and those below 2 as trace, which write() drops.
void from_page(int level, std::string_view message, std::string_view location) {
    // The page's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
    const Level l = level >= 5   ? Level::Error
                    : level == 4 ? Level::Warn
                    : level == 3 ? Level::Info
                    : level == 2 ? Level::Debug
                                 : Level::Trace;
    const std::string target =
        location.empty() ? std::string("webview") : "webview::" + std::string(location);
    write(l, target, message);
}

std::string_view code(Error error) {
    return error == Error::Unavailable ? "unavailable" : "failed";
}

std::string_view message(Error error) {
    return error == Error::Unavailable ? "the log folder cannot be opened on this system"
                                       : "the log folder did not open";
}

std::optional<Error> open_folder() {
    const auto where = folder();
    if (!where) {
        return Error::Unavailable;
    }
    std::optional<Error> result;
    if (!own_files::folder(where->parent_path(), where->filename())) {
        result = Error::Failed;
    } else {
        os_program::Run r{
            paths::opener, {where->string()}, std::chrono::seconds(3), os_program::AtLimit::Leave};
        auto outcome = os_program::run(r);
        // An opener still running after three seconds counts as success and is left to go on.
        if (!outcome && outcome.error() != os_program::Failure::TimedOut) {
            result = outcome.error() == os_program::Failure::Missing ? Error::Unavailable
                                                                     : Error::Failed;
        }
    }
    if (result) {
        warn("pelko_desktop::process_log",
             fmt::format("the log folder did not open: {}", code(*result)));
    }
    return result;
}

}  // namespace pelko_desktop::process_log
