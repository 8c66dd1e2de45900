#pragma once

// The agent's structured text log: one line per record of name=value pairs,
// time, level and msg first, then the record's attributes.

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pelko::link::program {

enum class Level { Info, Warning, Error };

struct Attribute {
    std::string_view name;
    std::string value;
};

// A value as written in a line: in double quotes with backslash escapes when
// it is empty or holds a space, an equals sign, a quotation mark or a control
// character; else as it is.
std::string log_value(std::string_view value);

class Log {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Writes to the descriptor; the clock gives each line's time.
    explicit Log(int fd, Clock clock = std::chrono::system_clock::now)
        : fd_(fd), clock_(std::move(clock)) {}

    void write(Level level, std::string_view message,
               std::initializer_list<Attribute> attributes = {});
    void write(Level level, std::string_view message, std::span<const Attribute> attributes);
    void info(std::string_view message, std::initializer_list<Attribute> attributes = {}) {
        write(Level::Info, message, attributes);
    }
    void warning(std::string_view message, std::initializer_list<Attribute> attributes = {}) {
        write(Level::Warning, message, attributes);
    }
    void error(std::string_view message, std::initializer_list<Attribute> attributes = {}) {
        write(Level::Error, message, attributes);
    }

  private:
    int fd_;
    Clock clock_;
    std::mutex mutex_;
};

// The local time in RFC 3339 form with three fractional digits.
std::string log_time(std::chrono::system_clock::time_point at);

}  // namespace pelko::link::program
