#pragma once

// Error lines that an outage would write once per failed request (the
// database gone: every request's token look-up or resolver fails): the
// first line of a kind is written at once, then at most one a second with
// the count of the requests it failed since the line before, and one line
// once a second has passed without one, with the count of the whole run
// (a lone failure keeps its one line).
// What the clients are answered does not change.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fleet/events/process_log.hpp"

namespace hub::fleet::events::process_log::repeats {

// At most one line of a kind this often; a kind silent this long has ended.
inline constexpr std::chrono::seconds kEvery{1};

using Instant = std::chrono::steady_clock::time_point;

// One kind of line: its level, target, message and named texts.
struct Kind {
    Level level = Level::Error;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    friend auto operator<=>(const Kind&, const Kind&) = default;
};

// A line the book asks for: the kind, the failures since its last line,
// and whether the run has ended (then `count` is the run's whole count).
struct Due {
    Kind kind;
    std::uint64_t count = 0;
    bool ended = false;
};

// The counting, without a clock of its own.
class Book {
  public:
    // A failure of `kind` at `now`: true when its line is written now (the
    // first of a run).
    bool note(const Kind& kind, Instant now);
    // The lines due at `now`.
    std::vector<Due> due(Instant now);
    bool empty() const { return runs_.empty(); }

  private:
    struct Run {
        Instant last_line;
        Instant last_failure;
        std::uint64_t since_line = 0;
        std::uint64_t total = 0;
    };
    std::map<Kind, Run> runs_;
};

// Writes a failure's line as the book of the process says, and the later
// lines from a thread of its own that runs while any run is open.
void failed(Kind kind);

}  // namespace hub::fleet::events::process_log::repeats
