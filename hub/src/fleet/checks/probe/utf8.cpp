/*
 * Walks bytes as UTF-8 one sequence at a time through a shared scanner whose sign tells the
 * outcome: a positive step is a well-formed sequence, a negative one the length of a broken
 * prefix. The strict check stops at the first negative step, while the repairing reader writes a
 * replacement and goes on.
 */
#include "fleet/checks/probe/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace hub::fleet::checks::probe::utf8 {

namespace {

// The length of the well-formed sequence at `i`, or the length of the
// ill-formed prefix to replace (as a negative number).
std::ptrdiff_t sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = b(i);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // Narrowing the second byte is enough to shut out overlong forms, surrogates and values
        // past U+10FFFF: ED A0 80 fails at k = 1, since A0 is above 9F.
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        lo = lead == 0xF0 ? 0x90 : 0x80;
        hi = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            return -static_cast<std::ptrdiff_t>(k);
        }
        const std::uint8_t c = b(i + k);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        // The failing byte is not counted, so it is read again as a possible lead: E2 82 41 gives
        // -2, and lossy writes one U+FFFD and keeps the A.
        if (c < min || c > max) {
            return -static_cast<std::ptrdiff_t>(k);
        }
    }
    return static_cast<std::ptrdiff_t>(need + 1);
}

}  // namespace

bool valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::ptrdiff_t n = sequence(bytes, i);
        if (n < 0) {
            return false;
        }
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::ptrdiff_t n = sequence(bytes, i);
        if (n < 0) {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        } else {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        }
    }
    return out;
}

}  // namespace hub::fleet::checks::probe::utf8
