#pragma once

// The decompression state of one VNC connection: one zlib stream for all
// zlib rectangles and one for all ZRLE rectangles, kept for the whole
// connection, and reusable buffers.

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace gateway::vnc {

enum class InflateError { BadDeflate, DataTooLong };

class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates all of `body` and appends the output to `out`, at most
    // `limit` bytes in all.
    bool inflate_all(std::span<const std::uint8_t> body, std::size_t limit,
                     std::vector<std::uint8_t>& out, InflateError& error);

  private:
    z_stream stream_{};
    bool ok_ = false;
};

struct Inflaters {
    std::unique_ptr<Inflater> zlib = std::make_unique<Inflater>();
    std::unique_ptr<Inflater> zrle = std::make_unique<Inflater>();
    std::vector<std::uint8_t> inflated;
    std::vector<std::uint8_t> rgb;
};

}  // namespace gateway::vnc
