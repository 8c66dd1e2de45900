// The structured text log of the agent's long-running forms.

#include "log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace pelko::link::program {

namespace {

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Info:
            return "INFO";
        case Level::Warning:
            return "WARN";
        case Level::Error:
            break;
    }
    return "ERROR";
}

bool needs_quotes(std::string_view value) {
    if (value.empty()) {
        return true;
    }
    for (unsigned char c : value) {
        if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string log_value(std::string_view value) {
    if (!needs_quotes(value)) {
        return std::string(value);
    }
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string log_time(std::chrono::system_clock::time_point at) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at - seconds).count();
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    std::string zone = "Z";
    if (offset != 0) {
        char sign = offset < 0 ? '-' : '+';
        offset = offset < 0 ? -offset : offset;
        zone = fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
    }
    return fmt::format("{}.{:03}{}", stamp, millis, zone);
}

void Log::write(Level level, std::string_view message,
                std::initializer_list<Attribute> attributes) {
    write(level, message, std::span<const Attribute>(attributes.begin(), attributes.size()));
}

void Log::write(Level level, std::string_view message, std::span<const Attribute> attributes) {
    std::string line = "time=" + log_time(clock_()) + " level=" + std::string(level_text(level)) +
                       " msg=" + log_value(message);
    for (const auto& attribute : attributes) {
        line += ' ';
        line += attribute.name;
        line += '=';
        line += log_value(attribute.value);
    }
    line += '\n';
    std::lock_guard guard(mutex_);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a log that cannot be written stops nobody
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace pelko::link::program
