// Splitting a step's output into lines.

#include "builder/lines.hpp"

#include <algorithm>
#include <cstdint>

namespace pelko_desktop::builder {
namespace {

// Cuts a byte stream that arrives in arbitrary chunks into text lines. push collects bytes in
// partial until a line feed or the limit, and end gives out what remains when the stream closes.
// While cut is set, the rest of an over-long line is skipped up to its line feed. Decoding waits
// until a line is whole or cut, so a character split between two chunks still comes out right.
std::string without_cr(std::string_view s) {
    if (!s.empty() && s.back() == '\r') {
        s.remove_suffix(1);
    }
    return decoded(s);
}

}  // namespace

std::string decoded(std::string_view bytes) {
    // Most output is ASCII: taken as it is.
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A stray
        // continuation byte gives 0 and is replaced.
        const std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (ok) {
            std::uint32_t cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            }
            // The smallest code point of each length, to refuse over-long forms. E2 82 AC gives 2,
            // then 130, then 8364 (U+20AC), which is above 0x800 and passes; C0 80 gives 0, below
            // 0x80, and fails.
            const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only one byte is passed over, so that a good character right after a broken one is
            // still read.
            ++i;
        }
    }
    return out;
}

std::vector<std::string> Lines::push(std::string_view bytes) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] == '\n') {
            if (!cut) {
                out.push_back(without_cr(partial));
            }
            partial.clear();
            cut = false;
            ++i;
            continue;
        }
        if (cut) {
            // Skip to the end of the over-long line.
            const auto lf = bytes.find('\n', i);
            i = lf == std::string_view::npos ? bytes.size() : lf;
            continue;
        }
        // Take as much of this line as fits before the limit.
        const auto lf = bytes.find('\n', i);
        const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        // Never zero: partial is emptied as soon as it reaches the limit, so each round takes at
        // least one byte.
        const std::size_t room = line_limit - partial.size();
        const std::size_t take = std::min(room, end - i);
        partial.append(bytes.substr(i, take));
        i += take;
        if (partial.size() == line_limit) {
            std::string_view kept(partial);
            if (kept.back() == '\r') {
                kept.remove_suffix(1);
            }
            out.push_back(decoded(kept) + std::string(cut_suffix));
            partial.clear();
            cut = true;
        }
    }
    return out;
}

std::vector<std::string> Lines::end() {
    std::vector<std::string> out;
    if (!partial.empty() && !cut) {
        out.push_back(without_cr(partial));
    }
    partial.clear();
    cut = false;
    return out;
}

}  // namespace pelko_desktop::builder
