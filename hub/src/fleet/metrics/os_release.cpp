/*
 * Scans os-release text backwards, one line at a time, for a distribution id that can be used as a
 * plain word. Each line is trimmed before its prefix is tested, and the first ID= line met from
 * the end settles the answer. A bad value there gives nullopt even when an earlier ID= line is
 * well formed.
 */
#include "fleet/metrics/os_release.hpp"

#include "agent_core/readings/readings.hpp"

namespace hub::fleet::metrics::commands::os_release {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_ascii_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

std::optional<std::string> distribution(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        // From the last line to the first.
        const auto cut = rest.rfind('\n');
        // In "ID=debian\n" the first cut is the final newline, so the first line seen is empty and
        // skipped; the next round finds no newline and takes the whole "ID=debian".
        const std::string_view line =
            trim_ascii(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(0, cut);
        // The prefix is tested at the start of the line, so VERSION_ID= and ID_LIKE= do not match.
        if (line.empty() || !line.starts_with("ID=")) {
            continue;
        }
        std::string_view value = line.substr(3);
        if (!agent_core::readings::text::is_utf8(value)) {
            return std::nullopt;
        }
        // The size test keeps a lone quote from counting as both ends of a pair. A bare "" becomes
        // empty here and is refused below, and the 32-byte limit is measured without the quotes.
        if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (value.empty() || value.size() > 32) {
            return std::nullopt;
        }
        for (char c : value) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_';
            if (!ok) {
                return std::nullopt;
            }
        }
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace hub::fleet::metrics::commands::os_release
