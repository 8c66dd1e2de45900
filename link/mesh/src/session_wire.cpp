// Reading and writing session frames.

#include "mesh/session_wire.hpp"

#include <algorithm>

namespace pelko::link::mesh {

namespace {

// Turns session frames to and from bytes: a type byte, a 16-bit body length, then the body, with
// numbers written high byte first. A text may hold several frames back to back; parse_frames walks
// along them and gives each body to parse_one, and one bad frame refuses the whole text. The
// append functions add a frame at the end of the caller's buffer, so calls in a row build such a
// text. put_data_header instead fills in the head of a text whose data is already in place.
std::uint32_t u32(std::span<const std::uint8_t> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

std::uint16_t u16(std::span<const std::uint8_t> b) {
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> s));
    }
}

// The length must be the exact number of body bytes appended next, and fit 16 bits, because the
// parser finds the following frame by it.
void header(std::vector<std::uint8_t>& out, FrameType t, std::size_t length) {
    out.push_back(static_cast<std::uint8_t>(t));
    put16(out, length);
}

bool endpoint_text(std::span<const std::uint8_t> t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](std::uint8_t c) { return c > 0x20 && c < 0x7f; });
}

std::optional<Frame> parse_one(FrameType type, std::span<const std::uint8_t> body) {
    Frame f;
    f.type = type;
    switch (type) {
        case FrameType::Open:
            if (body.size() != 8) {
                return std::nullopt;
            }
            f.stream = u32(body);
            f.source_port = u16(body.subspan(4));
            f.destination_port = u16(body.subspan(6));
            break;
        case FrameType::Accept:
        case FrameType::Finish:
        case FrameType::Reset:
            if (body.size() != 4) {
                return std::nullopt;
            }
            f.stream = u32(body);
            break;
        case FrameType::Data:
            // Four bytes of stream number and at least one of data, so a Data frame without data
            // is refused.
            if (body.size() < 5) {
                return std::nullopt;
            }
            f.stream = u32(body);
            f.data = body.subspan(4);
            break;
        case FrameType::Window:
            if (body.size() != 8) {
                return std::nullopt;
            }
            f.stream = u32(body);
            f.increment = u32(body.subspan(4));
            // An increment of 0 would add nothing to the window and counts as malformed.
            if (f.increment == 0) {
                return std::nullopt;
            }
            break;
        case FrameType::Ping:
        case FrameType::Pong:
            if (body.size() != 8) {
                return std::nullopt;
            }
            for (int i = 0; i < 8; ++i) {
                f.ping = (f.ping << 8) | body[i];
            }
            break;
        case FrameType::Endpoints:
            while (!body.empty()) {
                const std::size_t n = body[0];
                // The size test stands first so that subspan never reaches past the body: a length
                // byte of 5 with 4 bytes left stops there. One endpoint above max_endpoints
                // refuses the frame.
                if (body.size() < 1 + n || !endpoint_text(body.subspan(1, n)) ||
                    f.endpoints.size() == max_endpoints) {
                    return std::nullopt;
                }
                f.endpoints.emplace_back(body.begin() + 1, body.begin() + 1 + n);
                body = body.subspan(1 + n);
            }
            break;
        case FrameType::Handover:
        case FrameType::Abandon:
        case FrameType::Close:
            if (!body.empty()) {
                return std::nullopt;
            }
            break;
    }
    return f;
}

}  // namespace

std::optional<std::vector<Frame>> parse_frames(std::span<const std::uint8_t> text) {
    std::vector<Frame> frames;
    if (text.empty()) {
        return std::nullopt;
    }
    while (!text.empty()) {
        if (text.size() < frame_header_size) {
            return std::nullopt;
        }
        const std::uint8_t t = text[0];
        const std::size_t n = u16(text.subspan(1));
        if (t < 1 || t > 12 || text.size() < frame_header_size + n) {
            return std::nullopt;
        }
        auto f = parse_one(static_cast<FrameType>(t), text.subspan(frame_header_size, n));
        if (!f) {
            return std::nullopt;
        }
        frames.push_back(std::move(*f));
        // Moves on by at least the header's size, so the loop ends even when bodies are empty.
        text = text.subspan(frame_header_size + n);
    }
    return frames;
}

void append_open(std::vector<std::uint8_t>& out, std::uint32_t stream, std::uint16_t source,
                 std::uint16_t destination) {
    header(out, FrameType::Open, 8);
    put32(out, stream);
    put16(out, source);
    put16(out, destination);
}

// Fits Accept, Finish and Reset, whose body is the stream number alone.
void append_stream_frame(std::vector<std::uint8_t>& out, FrameType type, std::uint32_t stream) {
    header(out, type, 4);
    put32(out, stream);
}

void append_data(std::vector<std::uint8_t>& out, std::uint32_t stream,
                 std::span<const std::uint8_t> data) {
    header(out, FrameType::Data, 4 + data.size());
    put32(out, stream);
    out.insert(out.end(), data.begin(), data.end());
}

// Overwrites the first seven bytes of text, which the caller must have left free before the data.
// With 100 bytes of data the text has 107, and the length written is 104, the stream number
// included.
void put_data_header(std::vector<std::uint8_t>& text, std::uint32_t stream) {
    const std::size_t length = text.size() - frame_header_size;
    text[0] = static_cast<std::uint8_t>(FrameType::Data);
    text[1] = static_cast<std::uint8_t>(length >> 8);
    text[2] = static_cast<std::uint8_t>(length);
    for (int i = 0; i < 4; ++i) {
        text[3 + i] = static_cast<std::uint8_t>(stream >> (24 - 8 * i));
    }
}

void append_window(std::vector<std::uint8_t>& out, std::uint32_t stream, std::uint32_t increment) {
    header(out, FrameType::Window, 8);
    put32(out, stream);
    put32(out, increment);
}

void append_ping(std::vector<std::uint8_t>& out, FrameType type, std::uint64_t value) {
    header(out, type, 8);
    for (int s = 56; s >= 0; s -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> s));
    }
}

void append_endpoints(std::vector<std::uint8_t>& out, const std::vector<std::string>& endpoints) {
    std::size_t n = 0;
    std::size_t count = 0;
    for (const auto& e : endpoints) {
        // Leaves out an endpoint whose size does not fit the one-byte length, and those past
        // max_endpoints. The second loop must make the same choice, because the header already
        // carries the length counted here.
        if (e.size() < 256 && count < max_endpoints) {
            n += 1 + e.size();
            ++count;
        }
    }
    header(out, FrameType::Endpoints, n);
    count = 0;
    for (const auto& e : endpoints) {
        if (e.size() < 256 && count < max_endpoints) {
            out.push_back(static_cast<std::uint8_t>(e.size()));
            out.insert(out.end(), e.begin(), e.end());
            ++count;
        }
    }
}

// For Handover, Abandon and Close, which parse_one accepts only with an empty body.
void append_bare(std::vector<std::uint8_t>& out, FrameType type) {
    header(out, type, 0);
}

}  // namespace pelko::link::mesh
