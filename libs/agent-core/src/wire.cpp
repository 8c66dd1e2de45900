/*
 * Maps refusal codes to names, HTTP statuses and JSON bodies, and converts timestamps and UUIDs
 * between text and typed values. The name and status tables are read by the numeric value of the
 * code, so their order must match the enum. The parsers take fixed layouts, check the length
 * before they index into the text, and return nullopt for anything else.
 */
#include "agent_core/wire.hpp"

#include <fmt/format.h>

#include <array>

namespace agent_core::wire {

namespace {

// Entry i belongs to the code whose enum value is i, and name() does no bounds check. A code added
// or moved in RefusalCode needs the same change here and in kStatuses.
constexpr std::array<std::string_view, 7> kNames{
    "MALFORMED", "TOKEN_REFUSED", "ENROLMENT_REFUSED", "WRONG_DEVICE",
    "TOO_LARGE", "OUT_OF_RANGE",  "UNAVAILABLE",
};
// Entries 1 and 2 share 401, so only the name in the body tells TOKEN_REFUSED from
// ENROLMENT_REFUSED.
constexpr std::array<unsigned, 7> kStatuses{400, 401, 401, 403, 413, 422, 503};

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// The caller must have checked that the n characters exist and are digits. "2025" builds up as 2,
// 20, 202, 2025.
unsigned number(std::string_view text, std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
}

int hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string_view name(RefusalCode code) {
    return kNames[static_cast<std::size_t>(code)];
}

unsigned status(RefusalCode code) {
    return kStatuses[static_cast<std::size_t>(code)];
}

// The names hold only capitals and underscores, so they go between the quotes without escaping.
std::string refusal_body(RefusalCode code) {
    std::string out;
    out.reserve(128);
    out += R"({"error":")";
    out += name(code);
    out += R"("})";
    return out;
}

namespace times {

std::optional<Instant> parse(std::string_view text) {
    if (text.size() != 20) {
        return std::nullopt;
    }
    // These are the digit positions; the six left out hold the separators checked next. number()
    // relies on this check.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (!digit(text[i])) {
            return std::nullopt;
        }
    }
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != 'Z') {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(number(text, 0, 4))),
                                           std::chrono::month(number(text, 5, 2)),
                                           std::chrono::day(number(text, 8, 2))};
    const unsigned hour = number(text, 11, 2);
    const unsigned minute = number(text, 14, 2);
    const unsigned second = number(text, 17, 2);
    // The month and day may still be impossible here, such as 13 or February 30, and ok() catches
    // that before sys_days converts the date. A leap second written as 60 is refused.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

std::string serialize(Instant seconds) {
    // Floor, not truncation, keeps the time of day positive before 1970: one second before the
    // epoch is day -1 plus 86399 seconds, printed as 23:59:59.
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss time(seconds - days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace times

// Counts code points, not bytes: 64 characters of three bytes each take 192 bytes and still pass.
// Empty text fails on the count.
bool is_device_name(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9f) {
                return false;
            }
        }
        // The lead byte alone gives the length, as for valid UTF-8: 0x41 is 1 byte, 0xc3 is 2,
        // 0xe2 is 3 and 0xf0 is 4.
        const std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        i += len;
        ++count;
    }
    return count >= 1 && count <= 64;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) {
        return std::nullopt;
    }
    Uuid out{};
    // Counts hex digits apart from i, because a hyphen advances i but fills no half byte.
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        const int v = hex(text[i]);
        if (v < 0) {
            return std::nullopt;
        }
        // The first digit lands in the low half and the second pushes it up: "a8" gives 0x0a, then
        // 0xa8.
        out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] << 4 | v);
        ++nibble;
    }
    return out;
}

std::string print_uuid(const Uuid& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(kDigits[id[i] >> 4]);
        out.push_back(kDigits[id[i] & 0xf]);
    }
    return out;
}

}  // namespace agent_core::wire
