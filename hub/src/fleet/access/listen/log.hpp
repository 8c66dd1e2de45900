#pragma once

// The listener's lines for the process log. The start-up hands in a sink
// that writes them through the process-wide logger; tests collect them.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::fleet::access::listen {

enum class Level { Info, Warning, Error };

struct LogLine {
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // always with "domain" = "access"
};

using LogSink = std::function<void(const LogLine&)>;

inline void write(const LogSink& sink, LogLine line) {
    if (sink) {
        line.fields.insert(line.fields.begin(), {"domain", "access"});
        sink(line);
    }
}

}  // namespace hub::fleet::access::listen
