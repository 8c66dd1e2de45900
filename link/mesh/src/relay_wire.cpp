// Reading and writing relay frames.

#include "mesh/relay_wire.hpp"

#include <algorithm>

namespace pelko::link::mesh {

namespace {

// Turns relay frames to and from bytes: a type byte, then a public key for the types that name
// one, then the body. The body runs to the end of the text with no length of its own, so one text
// holds one frame. The parser checks the body's shape for its type, while the two builders write
// what they are given.
bool names_a_key(RelayFrameType t) {
    return t == RelayFrameType::Send || t == RelayFrameType::Receive || t == RelayFrameType::Gone;
}

}  // namespace

std::vector<std::uint8_t> relay_prologue_bytes() {
    return std::vector<std::uint8_t>(relay_prologue.begin(), relay_prologue.end());
}

std::optional<RelayFrame> parse_relay_frame(std::span<const std::uint8_t> text) {
    if (text.empty() || text.size() > max_plaintext) {
        return std::nullopt;
    }
    RelayFrame f;
    const std::uint8_t t = text[0];
    // Checked before the cast, so f.type never holds a value outside 1 to 6.
    if (t < 1 || t > 6) {
        return std::nullopt;
    }
    f.type = static_cast<RelayFrameType>(t);
    std::span<const std::uint8_t> rest = text.subspan(1);
    if (names_a_key(f.type)) {
        if (rest.size() < key_size) {
            return std::nullopt;
        }
        std::copy_n(rest.begin(), key_size, f.key.bytes.begin());
        rest = rest.subspan(key_size);
    }
    f.body = rest;
    switch (f.type) {
        case RelayFrameType::Send:
        case RelayFrameType::Receive:
            // A key alone is refused here; for Gone below, the key must be all there is.
            if (rest.empty()) {
                return std::nullopt;
            }
            break;
        case RelayFrameType::Gone:
            if (!rest.empty()) {
                return std::nullopt;
            }
            break;
        case RelayFrameType::Seen:
            // Bytes 0x21 to 0x7e pass, so a space or a control character refuses the frame.
            if (rest.empty() || rest.size() > seen_max_size ||
                !std::all_of(rest.begin(), rest.end(),
                             [](std::uint8_t c) { return c > 0x20 && c < 0x7f; })) {
                return std::nullopt;
            }
            break;
        case RelayFrameType::Ping:
        case RelayFrameType::Pong:
            if (rest.size() != ping_size) {
                return std::nullopt;
            }
            break;
    }
    return f;
}

// For Send, Receive and Gone. With another type the parser would take the key for part of the
// body.
std::vector<std::uint8_t> relay_frame(RelayFrameType type, const PublicKey& key,
                                      std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(relay_header_size + body.size());
    out.push_back(static_cast<std::uint8_t>(type));
    out.insert(out.end(), key.bytes.begin(), key.bytes.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> relay_frame(RelayFrameType type, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + body.size());
    out.push_back(static_cast<std::uint8_t>(type));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace pelko::link::mesh
