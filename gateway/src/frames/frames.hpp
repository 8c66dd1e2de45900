#pragma once

// A picture for the hub: the changes of a screen as one batch of Guacamole
// drawing instructions ending with `sync`: moves as `copy`, single-coloured
// areas as filled rectangles, the rest as PNG or JPEG images in base64 pieces.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "guac_protocol/instruction.hpp"
#include "screen/screen.hpp"

namespace gateway::frames {

enum class FrameError { AreaOutside, PngFailed, JpegFailed };

inline constexpr std::size_t blob_bytes = 6048;
inline constexpr std::uint64_t join_waste = 2048;
inline constexpr std::size_t join_window = 32;
inline constexpr std::size_t jpeg_min_bytes = 12288;
inline constexpr int jpeg_quality = 80;

std::expected<std::vector<guac_protocol::Instruction>, FrameError> frame(
    const screen::Screen& screen, const screen::Changes& changes, bool jpeg, std::uint64_t stamp);

guac_protocol::Instruction copy(const screen::Moved& move);

std::vector<screen::Area> joined(const std::vector<screen::Area>& areas);

// Appends the instructions painting one area.
std::expected<void, FrameError> draw(const screen::Screen& screen, const screen::Area& area,
                                     bool jpeg, std::vector<guac_protocol::Instruction>& out);

// The encoders, for tests and benchmarks.
std::expected<std::string, FrameError> png_palette(std::span<const std::uint8_t> rgb,
                                                   std::uint32_t width, std::uint32_t height);
struct Indexed;
std::expected<std::string, FrameError> png_indexed(const Indexed& image, std::uint32_t width,
                                                   std::uint32_t height);
std::expected<std::string, FrameError> png_true_colour(std::span<const std::uint8_t> rgb,
                                                       std::uint32_t width, std::uint32_t height);
std::expected<std::string, FrameError> jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                            std::uint32_t height);

}  // namespace gateway::frames
