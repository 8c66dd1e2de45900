// Keysyms to scancodes and Unicode keyboard events.

#include "rdp/keys.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace gateway::rdp::keys {

namespace {

// Turns keysym presses and releases into scancode or UTF-16 keyboard events. A press is looked up
// in the fixed key table, then as a character in the US layout rows, and falls back to Unicode.
// The choice depends on which modifiers are held, so the keyboard remembers what each held keysym
// was sent as and reuses it for repeats and the release. Presses and releases must therefore pass
// through the same Keyboard in the order they happen.
struct Named {
    std::uint32_t keysym;
    std::uint8_t code;
    bool extended;
};

constexpr Named named[] = {
    {0xFF08, 0x0E, false}, {0xFF09, 0x0F, false}, {0xFE20, 0x0F, false}, {0xFF0D, 0x1C, false},
    {0xFF14, 0x46, false}, {0xFF1B, 0x01, false}, {0xFF50, 0x47, true},  {0xFF51, 0x4B, true},
    {0xFF52, 0x48, true},  {0xFF53, 0x4D, true},  {0xFF54, 0x50, true},  {0xFF55, 0x49, true},
    {0xFF56, 0x51, true},  {0xFF57, 0x4F, true},  {0xFF61, 0x37, true},  {0xFF63, 0x52, true},
    {0xFF67, 0x5D, true},  {0xFF8D, 0x1C, true},  {0xFFFF, 0x53, true},  {0xFFAA, 0x37, false},
    {0xFFAB, 0x4E, false}, {0xFFAD, 0x4A, false}, {0xFFAE, 0x53, false}, {0xFFAF, 0x35, true},
    {0xFFB0, 0x52, false}, {0xFFB1, 0x4F, false}, {0xFFB2, 0x50, false}, {0xFFB3, 0x51, false},
    {0xFFB4, 0x4B, false}, {0xFFB5, 0x4C, false}, {0xFFB6, 0x4D, false}, {0xFFB7, 0x47, false},
    {0xFFB8, 0x48, false}, {0xFFB9, 0x49, false}, {0xFFBE, 0x3B, false}, {0xFFBF, 0x3C, false},
    {0xFFC0, 0x3D, false}, {0xFFC1, 0x3E, false}, {0xFFC2, 0x3F, false}, {0xFFC3, 0x40, false},
    {0xFFC4, 0x41, false}, {0xFFC5, 0x42, false}, {0xFFC6, 0x43, false}, {0xFFC7, 0x44, false},
    {0xFFC8, 0x57, false}, {0xFFC9, 0x58, false}, {0xFFE1, 0x2A, false}, {0xFFE2, 0x36, false},
    {0xFFE3, 0x1D, false}, {0xFFE4, 0x1D, true},  {0xFFE7, 0x5B, true},  {0xFFEB, 0x5B, true},
    {0xFFE8, 0x5C, true},  {0xFFEC, 0x5C, true},  {0xFFE9, 0x38, false}, {0xFFEA, 0x38, true},
};

// Consecutive scancodes starting at first; the index into either string is the offset, so both
// strings must keep key order. 'e' at index 2 of the 0x10 row gives 0x12.
struct Row {
    std::uint8_t first;
    std::string_view unshifted;
    std::string_view shifted;
};

constexpr Row rows[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
    {0x39, " ", ""},
};

constexpr std::uint32_t shifts[] = {0xFFE1, 0xFFE2};
// Modifiers other than Shift; while one is held, a character on the US layout goes out as a
// scancode even if the Shift state differs.
constexpr std::uint32_t others[] = {0xFFE3, 0xFFE4, 0xFFE7, 0xFFE8, 0xFFE9, 0xFFEA, 0xFFEB, 0xFFEC};

// The character a keysym stands for, or none.
std::optional<std::uint32_t> character(std::uint32_t k) {
    std::uint32_t c = 0;
    if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF)) {
        c = k;
    } else if (k >= 0x1000000) {
        // Keysyms from 0x1000000 up carry the code point as an offset: 0x10020AC gives 0x20AC.
        c = k - 0x1000000;
    } else {
        return std::nullopt;
    }
    // Control codes and lone surrogates are refused, and the 0x10FFFF ceiling keeps the split in
    // events() within one surrogate pair.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    return c;
}

}  // namespace

std::vector<KeyEvent> events(const Sent& sent, bool pressed) {
    std::vector<KeyEvent> out;
    if (auto* s = std::get_if<Scancode>(&sent)) {
        out.push_back(ScancodeEvent{s->code, s->extended, pressed});
    } else if (auto* u = std::get_if<Unicode>(&sent)) {
        if (u->value > 0xFFFF) {
            // UTF-16 surrogate pair, high unit first: 0x1F600 leaves v = 0xF600, giving 0xD83D and
            // 0xDE00.
            const std::uint32_t v = u->value - 0x10000;
            out.push_back(UnicodeEvent{static_cast<std::uint16_t>(0xD800 + (v >> 10)), pressed});
            out.push_back(UnicodeEvent{static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)), pressed});
        } else {
            out.push_back(UnicodeEvent{static_cast<std::uint16_t>(u->value), pressed});
        }
    }
    return out;
}

bool Keyboard::holds(std::uint32_t keysym) const {
    return std::any_of(held_.begin(), held_.end(),
                       [&](const Held& h) { return h.keysym == keysym; });
}

Sent Keyboard::find(std::uint32_t k) const {
    // The table comes first because its keysyms, such as 0xFF0D, are not characters and would
    // otherwise end as Nothing.
    for (const auto& n : named) {
        if (n.keysym == k) {
            return Scancode{n.code, n.extended};
        }
    }
    auto c = character(k);
    if (!c) {
        return Nothing{};
    }
    for (const auto& row : rows) {
        for (int shifted = 0; shifted < 2; ++shifted) {
            const auto chars = shifted ? row.shifted : row.unshifted;
            for (std::size_t j = 0; j < chars.size(); ++j) {
                if (static_cast<unsigned char>(chars[j]) != *c) {
                    continue;
                }
                const bool shift_held = std::any_of(std::begin(shifts), std::end(shifts),
                                                    [&](std::uint32_t s) { return holds(s); });
                const bool other_held = std::any_of(std::begin(others), std::end(others),
                                                    [&](std::uint32_t s) { return holds(s); });
                // A scancode yields the wanted character only if the held Shift matches the
                // column: 'A' with Shift is 0x1E, without it Unicode 0x41. With Ctrl held, 'c'
                // stays scancode 0x2E, so the device sees a key it can combine.
                if (shift_held == (shifted == 1) || other_held) {
                    return Scancode{static_cast<std::uint8_t>(row.first + j), false};
                }
                return Unicode{*c};
            }
        }
    }
    return Unicode{*c};
}

std::vector<KeyEvent> Keyboard::key(std::uint32_t keysym, bool pressed) {
    for (std::size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].keysym != keysym) {
            continue;
        }
        // Copied before the removal below overwrites the entry. Reusing it means 'A' pressed as a
        // scancode is released as one even if Shift went up first.
        Sent sent = held_[i].sent;
        if (!pressed) {
            // The last entry fills the gap, so held_ does not keep press order.
            held_[i] = held_.back();
            held_.pop_back();
        }
        return events(sent, pressed);
    }
    Sent sent = find(keysym);
    // Beyond max_held a press is still sent but not remembered: its release is looked up afresh,
    // and release_all() does not cover it.
    if (pressed && held_.size() < max_held) {
        held_.push_back(Held{keysym, sent});
    }
    return events(sent, pressed);
}

std::vector<KeyEvent> Keyboard::release_all() {
    std::vector<KeyEvent> out;
    for (const auto& h : held_) {
        auto e = events(h.sent, false);
        out.insert(out.end(), e.begin(), e.end());
    }
    // Emptied so that a second call returns no events and later presses are looked up without
    // stale modifiers.
    held_.clear();
    return out;
}

}  // namespace gateway::rdp::keys
