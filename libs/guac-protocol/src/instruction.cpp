// Encoding instructions, the BMP copy for browsers and text shortening.

#include "guac_protocol/instruction.hpp"

#include <fmt/format.h>

#include "wipe.hpp"

namespace guac_protocol {

namespace {

// In valid UTF-8 only the lead byte of a four-byte character is 0xF0 or above, and those are
// exactly the characters past U+FFFF, so one byte test is enough.
bool needs_bmp_copy(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0xF0) {
            return true;
        }
    }
    return false;
}

// Every four-byte character (lead byte 0xF0 or above) becomes U+FFFD.
std::string bmp_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0) {
            out += "\xEF\xBF\xBD";
            ++i;
            // The continuation bytes go with their lead byte, so one character becomes one
            // character: F0 9F 98 80 turns into EF BF BD and the element's length stays 1.
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
                ++i;
            }
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

bool any_needs_copy(const Instruction& in) {
    if (needs_bmp_copy(in.opcode)) {
        return true;
    }
    for (const auto& a : in.args) {
        if (needs_bmp_copy(a)) {
            return true;
        }
    }
    return false;
}

Instruction bmp_copy(const Instruction& in) {
    Instruction out;
    out.opcode = bmp_text(in.opcode);
    out.args.reserve(in.args.size());
    for (const auto& a : in.args) {
        out.args.push_back(bmp_text(a));
    }
    return out;
}

}  // namespace

// The strings keep their sizes, so the arguments are then runs of NUL bytes, not empty. The opcode
// is left alone.
void Instruction::wipe_args() {
    for (auto& a : args) {
        detail::wipe(a);
    }
}

Instruction Instruction::with_bmp_text() const& {
    if (!any_needs_copy(*this)) {
        return *this;
    }
    return bmp_copy(*this);
}

// On a temporary the strings are moved out when nothing needs replacing.
Instruction Instruction::with_bmp_text() && {
    if (!any_needs_copy(*this)) {
        return std::move(*this);
    }
    return bmp_copy(*this);
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // lo and hi bound the second byte only. Narrowing them refuses overlong forms after E0 and
        // F0, surrogates after ED and values past U+10FFFF after F4. ED A0 80, the first
        // surrogate, fails because A0 is above 9F.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) {
                lo = 0xA0;
            } else if (c == 0xED) {
                hi = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) {
                lo = 0x90;
            } else if (c == 0xF4) {
                hi = 0x8F;
            }
        } else {
            // Reached by a continuation byte with no lead, by C0 and C1, which could only start
            // overlong forms, and by F5 and above.
            return false;
        }
        // Must come before the reads below, which would otherwise run past the end when a
        // character is cut short.
        if (i + len > n) {
            return false;
        }
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        if (c1 < lo || c1 > hi) {
            return false;
        }
        for (std::size_t k = 2; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters when the
// text is valid UTF-8.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

// The length must count characters, not bytes, to match how the decoder counts: a lone "é" is two
// bytes but is written "1.é".
void push_element(std::string& out, std::string_view element) {
    fmt::format_to(std::back_inserter(out), "{}.", characters(element));
    out += element;
}

// The opcode is written even when empty, so an instruction with no text at all still gives "0.;".
void encode_into(std::string& out, const Instruction& instruction) {
    push_element(out, instruction.opcode);
    for (const auto& a : instruction.args) {
        out += ',';
        push_element(out, a);
    }
    out += ';';
}

std::string encode(const Instruction& instruction) {
    std::string out;
    encode_into(out, instruction);
    return out;
}

std::string truncated(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts only where a new character begins, so none is split. With limit 3, "abcdef"
            // stops at "d" and gives "abc…", while "abc" never gets here and comes back whole.
            if (chars == limit) {
                std::string out(text.substr(0, i));
                out += "\xE2\x80\xA6";
                return out;
            }
            ++chars;
        }
    }
    return std::string(text);
}

}  // namespace guac_protocol
