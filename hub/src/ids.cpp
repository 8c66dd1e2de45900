/*
 * Turns UUID text into 16 bytes and back, and makes new version 7 identifiers. `parse_uuid` picks
 * a form by length alone, strips any enclosure and passes the rest through `parse_hyphenated` to
 * `parse_plain`, so each failure comes back as one `UuidSyntax` reason. `new_uuid_v7` takes a
 * millisecond and counter pair from one mutex-guarded generator and packs it, most significant
 * bits first, ahead of random bytes, so that comparing bytes gives the order of making.
 */
#include "ids.hpp"

#include <sodium.h>

#include <chrono>
#include <mutex>

#include "text.hpp"

namespace hub::ids {

std::string_view display(UuidSyntax s) {
    switch (s) {
        case UuidSyntax::Length:
            return "the text has the wrong length for a UUID";
        case UuidSyntax::Digit:
            return "the text holds a character that is not a hexadecimal digit";
        case UuidSyntax::Hyphen:
            return "the hyphens of the UUID are misplaced";
        case UuidSyntax::Enclosure:
            return "the braces or the urn:uuid: prefix are malformed";
    }
    return "not a UUID";
}

// The reason held in `source` is left out of this text; a caller who wants it passes `source` to
// the other overload.
std::string_view display(const ParseIdError&) {
    return "not a valid id";
}

namespace {

using text::hex_value;

// Needs at least 32 characters, as nothing here checks the length. Each pair makes one byte: "af"
// gives 10 << 4 | 15, which is 175.
std::expected<UuidBytes, UuidSyntax> parse_plain(std::string_view digits) {
    UuidBytes out{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(digits[2 * i]);
        int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::unexpected(UuidSyntax::Digit);
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// Expects exactly 36 characters: with the four hyphen places taken out, 32 remain for
// `parse_plain`. A stray hyphen elsewhere is reported as Digit, another character in a hyphen's
// place as Hyphen.
std::expected<UuidBytes, UuidSyntax> parse_hyphenated(std::string_view text) {
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place != (text[i] == '-')) {
            return std::unexpected(hyphen_place ? UuidSyntax::Hyphen : UuidSyntax::Digit);
        }
        if (!hyphen_place) {
            digits.push_back(text[i]);
        }
    }
    return parse_plain(digits);
}

// The generator's state: the millisecond of the last identifier and a
// 42-bit counter that orders identifiers within one millisecond.
struct Generator {
    std::mutex mu;
    std::uint64_t last_ms = 0;
    std::uint64_t counter = 0;
};

constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

Generator& generator() {
    static Generator g;
    return g;
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return v;
}

}  // namespace

std::expected<UuidBytes, UuidSyntax> parse_uuid(std::string_view text) {
    switch (text.size()) {
        case 32:
            return parse_plain(text);
        case 36:
            return parse_hyphenated(text);
        case 38:
            if (text.front() != '{' || text.back() != '}') {
                return std::unexpected(UuidSyntax::Enclosure);
            }
            return parse_hyphenated(text.substr(1, 36));
        case 45: {
            constexpr std::string_view urn = "urn:uuid:";
            for (std::size_t i = 0; i < urn.size(); ++i) {
                // Only the prefix is folded to lower case here, so "URN:UUID:" passes too.
                char c = text[i];
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
                if (c != urn[i]) {
                    return std::unexpected(UuidSyntax::Enclosure);
                }
            }
            return parse_hyphenated(text.substr(urn.size()));
        }
        default:
            return std::unexpected(UuidSyntax::Length);
    }
}

std::string print_uuid(const UuidBytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Byte indexes, not text positions: hyphens before bytes 4, 6, 8 and 10 land at characters
        // 8, 13, 18 and 23, where `parse_hyphenated` expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

UuidBytes new_uuid_v7() {
    auto now_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    std::uint64_t ms = 0;
    std::uint64_t counter = 0;
    {
        auto& g = generator();
        std::lock_guard lock(g.mu);
        // Strictly greater, so `last_ms` never goes back. After a clock step backwards the old
        // millisecond stays in use and only the counter moves.
        if (now_ms > g.last_ms) {
            g.last_ms = now_ms;
            // Start low in the counter's range so that many identifiers fit
            // into one millisecond before it overflows.
            g.counter = random_u64() & (kCounterMax >> 1);
        } else if (g.counter < kCounterMax) {
            ++g.counter;  // same millisecond, or the clock went back
        } else {
            // `last_ms` may now be ahead of the clock; later calls keep counting in it until the
            // clock has passed it.
            ++g.last_ms;  // counter used up: borrow the next millisecond
            g.counter = random_u64() & (kCounterMax >> 1);
        }
        // Copied under the lock, so no two calls in the process share a pair.
        ms = g.last_ms;
        counter = g.counter;
    }
    std::uint64_t tail = random_u64();

    UuidBytes b{};
    for (int i = 0; i < 6; ++i) {
        b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    }
    // Counter: 12 bits after the version, then 30 bits after the variant.
    std::uint64_t high = counter >> 30;         // 12 bits
    std::uint64_t low = counter & 0x3fffffffu;  // 30 bits
    // The counter's top bits must come first to keep the order. A counter of 2^30 + 5 splits into
    // high 1 and low 5, giving bytes 0x70 0x01 0x80 0x00 0x00 0x05.
    b[6] = static_cast<std::uint8_t>(0x70 | (high >> 8));
    b[7] = static_cast<std::uint8_t>(high);
    b[8] = static_cast<std::uint8_t>(0x80 | (low >> 24));
    b[9] = static_cast<std::uint8_t>(low >> 16);
    b[10] = static_cast<std::uint8_t>(low >> 8);
    b[11] = static_cast<std::uint8_t>(low);
    for (int i = 0; i < 4; ++i) {
        b[12 + i] = static_cast<std::uint8_t>(tail >> (8 * i));
    }
    return b;
}

}  // namespace hub::ids
