/*
 * Finds one container in a line-by-line JSON listing and turns its state into a probe result. A
 * listing that is unusable as a whole fails first; otherwise lines are parsed in order until one
 * carries the wanted name, and that line alone is judged. A line that cannot be read does not stop
 * the search, but it changes the failure reported when no line matches.
 */
#include "fleet/checks/probe/docker.hpp"

#include <optional>
#include <string>

#include "json/read.hpp"

namespace hub::fleet::checks::probe::docker {

namespace {

using outcome::Failure;
using outcome::ProbeResult;
using outcome::Reason;

// The three fields the reader looks at; absent ones are empty.
struct Line {
    std::string names;
    std::string state;
    std::string status;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<Line> read_line(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    const json::Object* object = parsed->if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    Line line;
    // An absent key leaves the field empty and still counts as read; a value that is not a string
    // rejects the whole line.
    const auto field = [&](std::string_view key, std::string& out) {
        const json::Value* v = object->find(key);
        if (v == nullptr) {
            return true;
        }
        const std::string* s = v->if_string();
        if (s == nullptr) {
            return false;
        }
        out = *s;
        return true;
    };
    if (!field("Names", line.names) || !field("State", line.state) ||
        !field("Status", line.status)) {
        return std::nullopt;
    }
    return line;
}

// Compares whole entries of a comma-separated list, so "web" is found in "db,web" but not in
// "web-1". Case and spaces count.
bool names(std::string_view list, std::string_view container) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == container) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
}

// Health is looked for in the status text only while the state is "running". A running container
// whose status has neither marker passes, which covers those without a health check.
ProbeResult judge(const Line& line) {
    if (line.state == "running") {
        if (line.status.find("(unhealthy)") != std::string::npos) {
            return ProbeResult::failed(Failure::container_state("running but unhealthy"));
        }
        if (line.status.find("(health: starting)") != std::string::npos) {
            return ProbeResult::starting(Reason::ContainerStarting);
        }
        ProbeResult up;
        up.ok = true;
        return up;
    }
    struct Word {
        std::string_view state;
        std::string_view text;
    };
    static constexpr Word words[] = {
        {"dead", "dead"},
        {"exited", "exited"},
        {"paused", "paused"},
        {"restarting", "restarting"},
        {"removing", "being removed"},
        {"created", "created but not started"},
    };
    for (const Word& w : words) {
        if (line.state == w.state) {
            return ProbeResult::failed(Failure::container_state(std::string(w.text)));
        }
    }
    // Reached for a state outside the table, including the empty one left by a line without that
    // key.
    return ProbeResult::failed(Failure::container_state("not running"));
}

}  // namespace

ProbeResult read(const listing::Listing& listing, std::string_view container) {
    if (auto failure = listing::unusable(listing)) {
        return ProbeResult::failed(*failure);
    }
    bool unreadable = false;
    std::string_view rest = listing.output;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view text = rest.substr(0, end);
        // The remainder is advanced before the line is looked at, so the early continues below
        // cannot loop on the same line. A last line without a newline is still read.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // Trimming also drops the carriage return of a CRLF line ending, and blank lines do not
        // count as unreadable.
        text = trim(text);
        if (text.empty()) {
            continue;
        }
        auto line = read_line(text);
        if (!line) {
            unreadable = true;
            continue;
        }
        if (names(line->names, container)) {
            return judge(*line);
        }
    }
    // Once a line was unreadable, the container may have been on it, so its absence cannot be
    // claimed.
    return ProbeResult::failed(unreadable ? Reason::OutputUnreadable : Reason::ContainerNotFound);
}

}  // namespace hub::fleet::checks::probe::docker
