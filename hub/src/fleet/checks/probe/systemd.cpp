/*
 * Finds one unit in the text of a systemctl listing and judges its active state. The output is
 * walked line by line, each line is split on white space, leading status markers are skipped, and
 * the first line whose name matches exactly decides the result. The configured name is first
 * completed to a full unit name, since that is what the listing shows.
 */
#include "fleet/checks/probe/systemd.hpp"

#include <array>
#include <vector>

namespace hub::fleet::checks::probe::systemd {

namespace {

using outcome::Failure;
using outcome::ProbeResult;
using outcome::Reason;

constexpr std::array<std::string_view, 11> unit_suffixes{
    ".service", ".socket", ".target", ".timer", ".mount",  ".automount",
    ".swap",    ".path",   ".slice",  ".scope", ".device",
};

// The status markers systemctl may print in front of a unit.
constexpr std::string_view star = "*";
constexpr std::string_view black_circle = "\xE2\x97\x8F";

// The length of the white-space character at the front of `s`, or 0: the
// Unicode White_Space characters, in UTF-8.
std::size_t space_at(std::string_view s) {
    // Plain char may be signed, and bytes above 0x7F would then never equal the constants below.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) {
        return 0;
    }
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        return 1;
    }
    // The two-byte cases are U+0085 and U+00A0.
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) {
        return 2;
    }
    // A sequence cut off by the end of the text is not white space and stays part of the token.
    if (s.size() >= 3) {
        const unsigned char d = b(1), e = b(2);
        if (c == 0xE1 && d == 0x9A && e == 0x80) {  // U+1680
            return 3;
        }
        if (c == 0xE2 && d == 0x80 &&
            ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (c == 0xE2 && d == 0x81 && e == 0x9F) {  // U+205F
            return 3;
        }
        if (c == 0xE3 && d == 0x80 && e == 0x80) {  // U+3000
            return 3;
        }
    }
    return 0;
}

std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (std::size_t n = space_at(line.substr(i))) {
            i += n;
            continue;
        }
        const std::size_t start = i;
        // Stepping by single bytes cannot split a character wrongly: every white-space character
        // starts with an ASCII byte, C2, E1, E2 or E3, and none of these occurs inside a UTF-8
        // sequence.
        while (i < line.size() && space_at(line.substr(i)) == 0) {
            ++i;
        }
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Only the exact word "active" passes. Known states fail with their own text, and an unknown word
// still fails, as "not active".
ProbeResult judge(std::string_view active) {
    if (active == "active") {
        ProbeResult up;
        up.ok = true;
        return up;
    }
    struct Word {
        std::string_view state;
        std::string_view text;
    };
    static constexpr Word words[] = {
        {"failed", "failed"},         {"inactive", "inactive"},
        {"activating", "activating"}, {"deactivating", "deactivating"},
        {"reloading", "reloading"},   {"maintenance", "in maintenance"},
    };
    for (const Word& w : words) {
        if (active == w.state) {
            return ProbeResult::failed(Failure::unit_state(std::string(w.text)));
        }
    }
    return ProbeResult::failed(Failure::unit_state("not active"));
}

}  // namespace

std::string searched_name(std::string_view unit) {
    // Only a known type suffix counts: "backup.timer" stays as it is, while "my.app" becomes
    // "my.app.service".
    for (std::string_view suffix : unit_suffixes) {
        if (unit.ends_with(suffix)) {
            return std::string(unit);
        }
    }
    return std::string(unit) + ".service";
}

ProbeResult read(const listing::Listing& listing, std::string_view unit) {
    // A listing that cannot be used must fail with its own reason; searching it could wrongly
    // report the unit as not found.
    if (auto failure = listing::unusable(listing)) {
        return ProbeResult::failed(*failure);
    }
    const std::string wanted = searched_name(unit);
    std::string_view rest = listing.output;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Without a further newline the line is all that was left, and the emptied rest ends the
        // loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        std::vector<std::string_view> t = tokens(line);
        std::size_t first = 0;
        // With a marker in front, "* nginx.service loaded failed failed" has its name at index 1
        // and its active state at index 3.
        while (first < t.size() && (t[first] == star || t[first] == black_circle)) {
            ++first;
        }
        // Name, load state and active state are all needed. The marker loop never passes the end,
        // so the subtraction cannot wrap; blank lines drop out here too.
        if (t.size() - first < 3 || t[first] != wanted) {
            continue;
        }
        // systemctl can list a unit that has no unit file, typically as inactive. Testing the load
        // column first reports it as not found instead of merely inactive.
        if (t[first + 1] == "not-found") {
            break;
        }
        return judge(t[first + 2]);
    }
    return ProbeResult::failed(Reason::UnitNotFound);
}

}  // namespace hub::fleet::checks::probe::systemd
