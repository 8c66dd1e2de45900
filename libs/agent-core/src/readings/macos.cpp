/*
 * Reads the text output of macOS commands into memory, load, boot time, CPU and network readings.
 * Each parser gets its lines from positional_lines, so an unterminated last line is ignored and a
 * line that is not UTF-8 is an empty slot. One parser goes by line position, the others search for
 * keys or row marks. Values that do not parse give an empty optional or a skipped row, never an
 * error. No state is kept between calls, and uptime needs a second step that compares the parsed
 * boot time with a clock value.
 */
#include "agent_core/readings/macos.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace agent_core::readings::macos {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The trim is needed because lines from positional_lines still end in their newline, which
// unsigned_integer would refuse.
std::optional<std::uint64_t> decimal(std::string_view text) {
    return text::unsigned_integer(text::trim(text));
}

// The part of a "{ ... }" line between the brace and the first "}".
std::optional<std::string_view> braced(std::string_view line) {
    const auto t = text::trim(line);
    if (!t.starts_with('{')) {
        return std::nullopt;
    }
    auto inner = t.substr(1);
    // A missing closing brace is tolerated: the rest of the line is then taken.
    if (const auto close = inner.find('}'); close != std::string_view::npos) {
        inner = inner.substr(0, close);
    }
    return inner;
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A second sign has to be refused here, because unsigned_integer accepts a leading '+' itself
    // and "-+5" would otherwise read as -5.
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    auto magnitude = text::unsigned_integer(text);
    if (!magnitude) {
        return std::nullopt;
    }
    constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative side reaches one further than the positive. The magnitude
        // 9223372036854775808 does not fit in int64_t, so it is mapped straight to the minimum
        // instead of being cast and negated.
        if (*magnitude > kLimit + 1) {
            return std::nullopt;
        }
        return *magnitude == kLimit + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > kLimit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*magnitude);
}

// Tests before adding, since unsigned addition would wrap silently. On false, into is unchanged.
bool checked_add(std::uint64_t& into, std::uint64_t v) {
    if (v > kMax - into) {
        return false;
    }
    into += v;
    return true;
}

}  // namespace

// The order of the lines is the contract with whoever runs the command: memory size, page size,
// load averages, boot time. A line that fails leaves its own field empty and does not shift the
// others.
Sysctl sysctl(std::string_view output) {
    Sysctl s;
    const auto lines = positional_lines(output);
    // A line past the end and a line that was not UTF-8 both come back empty.
    auto line = [&](std::size_t k) -> std::optional<std::string_view> {
        return k < lines.size() ? lines[k] : std::nullopt;
    };
    if (auto l = line(0)) {
        s.memory_size = decimal(*l);
    }
    if (auto l = line(1)) {
        s.page_size = decimal(*l);
    }
    if (auto l = line(2)) {
        if (auto inner = braced(*l)) {
            const auto f = text::fields(*inner);
            s.load_averages = load(f);
        }
    }
    if (auto l = line(3)) {
        if (auto inner = braced(*l)) {
            // Finds the first "sec =", so the seconds must stand before the microseconds, whose
            // key also contains that text. "{ sec = 1700000000, usec = 25 }" is cut at the comma
            // and gives 1700000000.
            if (const auto at = inner->find("sec ="); at != std::string_view::npos) {
                auto value = inner->substr(at + 5);
                if (const auto comma = value.find(','); comma != std::string_view::npos) {
                    value = value.substr(0, comma);
                }
                s.boot_seconds = signed_decimal(text::trim(value));
            }
        }
    }
    return s;
}

std::optional<double> Sysctl::uptime_seconds(std::chrono::system_clock::time_point now) const {
    if (!boot_seconds) {
        return std::nullopt;
    }
    // Floor drops the part second: a boot at 1000 and a clock at 1010.9 give 10 seconds.
    const std::int64_t current =
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(current, *boot_seconds, &difference)) {
        return std::nullopt;
    }
    // A boot time in the future, or a difference above the unsigned 32-bit maximum, gives no
    // uptime.
    if (difference < 0 || difference > 4294967295LL) {
        return std::nullopt;
    }
    return static_cast<double>(difference);
}

// Used pages are anonymous less purgeable, or active when there is no anonymous count, plus wired
// plus compressed. With 100 anonymous, 20 purgeable, 30 wired, 10 compressed and pages of 4096
// bytes that is 120 pages, or 491520 bytes.
std::optional<std::uint64_t> memory_used_bytes(std::string_view output,
                                               std::optional<std::uint64_t> page_size) {
    // The order must match the structured binding below, which names values by position.
    constexpr std::string_view kKeys[] = {"Pages active", "Anonymous pages", "Pages purgeable",
                                          "Pages wired down", "Pages occupied by compressor"};
    std::optional<std::uint64_t> values[5];
    std::optional<std::uint64_t> own_page_size;
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        constexpr std::string_view kPageSize = "page size of ";
        // Tested before the key search, because this line may hold a colon as well. The size found
        // here takes precedence over the page_size argument.
        if (const auto at = line->find(kPageSize); at != std::string_view::npos) {
            if (!own_page_size) {
                const auto f = text::fields(line->substr(at + kPageSize.size()));
                if (!f.empty()) {
                    own_page_size = decimal(f[0]);
                }
            }
            continue;
        }
        const auto colon = line->find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto key = text::trim(line->substr(0, colon));
        auto value = text::trim(line->substr(colon + 1));
        // Counts may end in a full stop: "1234." is read as 1234.
        while (value.ends_with('.')) {
            value.remove_suffix(1);
        }
        for (std::size_t k = 0; k < 5; ++k) {
            if (key == kKeys[k] && !values[k]) {
                values[k] = decimal(value);
            }
        }
    }
    const auto& [active, anonymous, purgeable, wired, compressed] = values;
    std::uint64_t pages = 0;
    if (anonymous) {
        // Purgeable is optional, and the difference stops at 0 instead of wrapping. Wired and
        // compressed are both required below.
        pages = purgeable ? (*purgeable > *anonymous ? 0 : *anonymous - *purgeable) : *anonymous;
    } else if (active) {
        pages = *active;
    } else {
        return std::nullopt;
    }
    if (!wired || !compressed || !checked_add(pages, *wired) || !checked_add(pages, *compressed)) {
        return std::nullopt;
    }
    const auto size = own_page_size ? own_page_size : page_size;
    if (!size) {
        return std::nullopt;
    }
    // Dividing the maximum finds an overflow before the product is formed; the test for zero keeps
    // that division defined.
    if (*size != 0 && pages > kMax / *size) {
        return std::nullopt;
    }
    return pages * *size;
}

std::optional<Cpu> cpu(std::string_view output) {
    std::size_t seen = 0;
    std::optional<std::string_view> last;
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        std::size_t i = 0;
        while (i < line->size()) {
            const auto b = static_cast<unsigned char>((*line)[i]);
            // Leading white space; the tool writes ASCII here.
            if (b != ' ' && b != '\t' && b != '\r' && b != '\f' && b != '\v') {
                break;
            }
            ++i;
        }
        if (!line->substr(i).starts_with("CPU usage:")) {
            continue;
        }
        // The first "CPU usage:" line is passed over and the last later one wins, so output with a
        // single sample gives no result.
        if (++seen >= 2) {
            last = *line;
        }
    }
    if (!last) {
        return std::nullopt;
    }
    const auto idle_at = last->find("% idle");
    if (idle_at == std::string_view::npos) {
        return std::nullopt;
    }
    const auto before = last->substr(0, idle_at);
    std::string_view piece;
    // Takes the word just before "% idle": for "5.0% user, 10.0% sys, 85.0% idle" it is "85.0",
    // which gives 15 percent busy.
    const auto sep = before.find_last_of(" \t\n\v\f\r,");
    piece = sep == std::string_view::npos ? before : before.substr(sep + 1);
    auto idle = number(piece);
    if (!idle || *idle > 100) {
        return std::nullopt;
    }
    return Cpu{Cpu::Busy{100 - *idle}};
}

std::vector<Interface> interfaces(std::string_view output) {
    std::vector<Interface> out;
    for (const auto& line : positional_lines(output)) {
        if (!line) {
            continue;
        }
        const auto f = text::fields(*line);
        // Keeps the subtraction of 5 from the unsigned size below from wrapping, and ensures f[2]
        // exists.
        if (f.size() < 5) {
            continue;
        }
        // Takes just the link-level rows, so further rows for the same interface, one per address,
        // do not repeat it.
        if (f[2].size() < 6 || !f[2].starts_with("<Link#")) {
            continue;
        }
        // Counted from the end, because a row may lack the address column. In a row of 11 fields
        // these are positions 6 and 9, in one of 10 they are 5 and 8.
        auto in = decimal(f[f.size() - 5]);
        auto sent = decimal(f[f.size() - 2]);
        if (!in || !sent) {
            continue;
        }
        auto name = f[0];
        // Rates pair interfaces by name across two readings, so "en1*" and "en1" must become the
        // same name.
        while (name.ends_with('*')) {
            name.remove_suffix(1);
        }
        if (!label(name)) {
            continue;
        }
        out.push_back(Interface{std::string(name), *in, *sent});
    }
    return out;
}

}  // namespace agent_core::readings::macos
