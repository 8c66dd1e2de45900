/*
 * Makes and parses enrolment codes and agent tokens: a prefix followed by random bytes in
 * base64url, kept together with the SHA-256 digest of those bytes. from_random goes through made
 * and encode, parse through parsed and decode, and both ways wipe the raw bytes before returning.
 * Moving a SecretText wipes the source, so the characters do not linger in the old object.
 */
#include "agent_core/wire/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <vector>

namespace agent_core::wire {

namespace {

// The index of a character is its six-bit value. value_of is the inverse, so the two must change
// together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

// Unpadded base64url of the bytes, appended to out (reserved by the caller,
// so that the text is never moved by a reallocation).
void encode(std::span<const std::uint8_t> bytes, std::string& out) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four groups of six: 0x4d 0x61 0x6e becomes "TWFu".
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left over gives two characters, and the low four bits of the second are zero: 0x4d
    // becomes "TQ".
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
    } else if (rest == 2) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
    }
}

// Decodes exactly `out.size()` bytes from the text, refusing any other
// length, a character outside the alphabet and set bits past the bytes.
bool decode(std::string_view text, std::span<std::uint8_t> out) {
    // Four characters per three bytes, rounded up: 32 bytes need (128 + 2) / 3 = 43. This check
    // also keeps n within out in the loop below.
    if (text.size() != (out.size() * 4 + 2) / 3) {
        return false;
    }
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    bool ok = true;
    for (char c : text) {
        const int v = value_of(c);
        if (v < 0) {
            ok = false;
            break;
        }
        // At most 12 bits are pending at any time, so the mask drops only bits already written
        // out.
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<std::uint8_t>(acc >> bits);
        }
    }
    // Refuses a second spelling of the same bytes: "TQ" and "TR" both start with 0x4d, but "TR"
    // leaves a set bit behind.
    if (ok && (acc & ((1u << bits) - 1)) != 0) {
        ok = false;
    }
    acc = 0;
    return ok && n == out.size();
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest d{};
    SHA256(bytes.data(), bytes.size(), d.data());
    return d;
}

// Wipes the caller's own buffer, since bytes is a view of it, so the random bytes cannot be used
// again afterwards. The digest has to be taken before that wipe.
template <std::size_t N>
std::pair<SecretText, Digest> made(std::string_view prefix, std::span<std::uint8_t, N> bytes) {
    std::string text;
    text.reserve(prefix.size() + (N * 4 + 2) / 3 + 1);
    text.append(prefix);
    encode(bytes, text);
    const Digest digest = sha256(bytes);
    wipe_bytes(bytes.data(), bytes.size());
    return {SecretText(std::move(text)), digest};
}

// length covers the whole text, prefix included. The digest is taken over the decoded bytes, as in
// made, so a parsed text gives the same digest as when it was created.
template <std::size_t N>
std::optional<std::pair<SecretText, Digest>> parsed(std::string_view prefix, std::size_t length,
                                                    std::string_view text) {
    if (!text.starts_with(prefix) || text.size() != length) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> bytes{};
    const bool ok = decode(text.substr(prefix.size()), bytes);
    std::optional<std::pair<SecretText, Digest>> out;
    if (ok) {
        std::string copy;
        copy.reserve(text.size() + 1);
        copy.append(text);
        out.emplace(SecretText(std::move(copy)), sha256(bytes));
    }
    // Runs on failure too, because decode may have written some bytes before it met a bad
    // character.
    wipe_bytes(bytes.data(), bytes.size());
    return out;
}

}  // namespace

// A plain memset just before the memory is released may be optimised away; OPENSSL_cleanse is
// meant to survive that.
void wipe_bytes(void* data, std::size_t size) {
    OPENSSL_cleanse(data, size);
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    // Moving a short string copies its characters out of the object's inline buffer, and they may
    // stay there until wiped.
    other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Without this check, a self-move would wipe the text it is meant to keep.
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() {
    // The allocation holds capacity() characters and the terminator.
    wipe_bytes(text_.data(), text_.capacity());
    text_.clear();
}

EnrolmentCode EnrolmentCode::from_random(std::span<std::uint8_t, random_bytes> bytes) {
    auto [text, digest] = made(prefix, bytes);
    return EnrolmentCode(std::move(text), digest);
}

std::optional<EnrolmentCode> EnrolmentCode::parse(std::string_view text) {
    // There is no fixed-size span to deduce the byte count from, as from_random has, so it is
    // named here.
    auto p = parsed<random_bytes>(prefix, length, text);
    if (!p) {
        return std::nullopt;
    }
    return EnrolmentCode(std::move(p->first), p->second);
}

AgentToken AgentToken::from_random(std::span<std::uint8_t, random_bytes> bytes) {
    auto [text, digest] = made(prefix, bytes);
    return AgentToken(std::move(text), digest);
}

std::optional<AgentToken> AgentToken::parse(std::string_view text) {
    auto p = parsed<random_bytes>(prefix, length, text);
    if (!p) {
        return std::nullopt;
    }
    return AgentToken(std::move(p->first), p->second);
}

}  // namespace agent_core::wire
