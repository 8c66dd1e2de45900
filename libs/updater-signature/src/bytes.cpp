// Wiped buffers, strict base64 and the UTF-8 check.

#include "updater_signature/bytes.hpp"

#include <sodium.h>

namespace updater_signature {

// Clears memory that held secrets, converts bytes to and from base64, and validates UTF-8. Wiped
// hands its bytes over on a move and clears what it held before taking new ones. decode returns
// its result in a Wiped, because the text may hold a secret key, and accepts one spelling for a
// given byte string. The key and signature readers decode first and then run is_utf8 on results
// they treat as text.
void wipe(void* data, std::size_t size) {
    if (size > 0)
        sodium_memzero(data, size);
}

// Clearing the source explicitly leaves it empty, which a moved-from vector is not in general
// promised to be.
Wiped::Wiped(Wiped&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

Wiped& Wiped::operator=(Wiped&& other) noexcept {
    // Without this test a self-assignment would wipe the very bytes it is meant to keep.
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void Wiped::wipe() {
    // Covers the capacity, not just the size, so bytes left behind by an earlier, longer content
    // go too. It must run before clear(), which only resets the size.
    updater_signature::wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
}

namespace base64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left: 0x41 gives v = 0x410000, whose top two sextets are 16 and 16, so "QQ==".
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Wiped> decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    // At most two '=' are counted. A third, as in "Q===", reaches value_of below and is refused.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        ++padding;
    Wiped out(text.size() / 4 * 3 - padding);
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' stands for zero bits only in the counted places of the last group, so "QQ==QQ=="
            // fails in its first group.
            if (c == '=' && last && k >= 4 - static_cast<int>(padding)) {
                v[k] = 0;
                continue;
            }
            v[k] = value_of(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        const std::size_t produce = last ? 3 - padding : 3;
        // The bits below the last byte kept must be zero.
        if (last && padding == 1 && (n & 0xff) != 0)
            return std::nullopt;
        // "QR==" gives n = 0x411000 and is refused; "QQ==" gives 0x410000 and yields the byte
        // 0x41.
        if (last && padding == 2 && (n & 0xffff) != 0)
            return std::nullopt;
        if (produce >= 1)
            out[o++] = static_cast<std::uint8_t>(n >> 16);
        if (produce >= 2)
            out[o++] = static_cast<std::uint8_t>(n >> 8);
        if (produce >= 3)
            out[o++] = static_cast<std::uint8_t>(n);
    }
    return out;
}

}  // namespace base64

bool is_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // 0xc0 and 0xc1 could only start overlong forms of ASCII, so two-byte leads begin at 0xc2.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Refuses what the lead byte alone cannot show: overlong forms (e0 80 80), surrogates (ed
        // a0 80 is 0xd800) and values past the last code point (f4 90 80 80 is 0x110000).
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

}  // namespace updater_signature
