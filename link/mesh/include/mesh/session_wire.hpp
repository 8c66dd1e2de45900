#pragma once

// The frames inside a node's session records: several to a record, each a
// type byte, a 2-byte big-endian length and that many bytes. Streams are
// numbered by the node that dials them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mesh/noise.hpp"

namespace pelko::link::mesh {

enum class FrameType : std::uint8_t {
    Open = 1,       // stream, source port, destination port
    Accept = 2,     // stream: a listener took it
    Data = 3,       // stream, bytes
    Finish = 4,     // stream: no more bytes this way
    Reset = 5,      // stream: gone both ways
    Window = 6,     // stream (0: the whole session), more bytes the sender may send
    Ping = 7,       // 8 bytes
    Pong = 8,       // the ping's 8 bytes
    Endpoints = 9,  // the hub's direct endpoints, texts of a length byte each
    Handover = 10,  // the last frame on this carrier: the sender goes on on its newest
    Abandon = 11,   // the sender dropped its other carriers: read this one from now on
    Close = 12,     // the sender ends the whole session (the hub disconnects a device)
};

inline constexpr std::size_t frame_header_size = 3;
// The most one session record carries, so that a relayed record fits in
// one relay message.
inline constexpr std::size_t session_record_max = 65024;
inline constexpr std::size_t data_max = session_record_max - frame_header_size - 4;
inline constexpr std::size_t max_endpoints = 16;

struct Frame {
    FrameType type = FrameType::Ping;
    std::uint32_t stream = 0;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint32_t increment = 0;
    std::uint64_t ping = 0;
    std::span<const std::uint8_t> data;
    std::vector<std::string> endpoints;
};

// Reads the frames of one record's text in order; nothing when any of them
// is not well formed (the record then ends the session).
std::optional<std::vector<Frame>> parse_frames(std::span<const std::uint8_t> text);

// Appends one frame.
void append_open(std::vector<std::uint8_t>& out, std::uint32_t stream, std::uint16_t source,
                 std::uint16_t destination);
void append_stream_frame(std::vector<std::uint8_t>& out, FrameType type, std::uint32_t stream);
void append_data(std::vector<std::uint8_t>& out, std::uint32_t stream,
                 std::span<const std::uint8_t> data);
// Writes the header of a data frame into the front of `text`, whose bytes
// after the header's room are the frame's data.
void put_data_header(std::vector<std::uint8_t>& text, std::uint32_t stream);
void append_window(std::vector<std::uint8_t>& out, std::uint32_t stream, std::uint32_t increment);
void append_ping(std::vector<std::uint8_t>& out, FrameType type, std::uint64_t value);
void append_endpoints(std::vector<std::uint8_t>& out, const std::vector<std::string>& endpoints);
void append_bare(std::vector<std::uint8_t>& out, FrameType type);

}  // namespace pelko::link::mesh
