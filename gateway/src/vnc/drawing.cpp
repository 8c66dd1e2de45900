// Inflating VNC rectangle bodies.

#include "vnc/drawing.hpp"

namespace gateway::vnc {

// Inflates successive bodies as one continuous zlib stream: it is set up once here, kept across
// calls and ended in the destructor only if the setup worked.
Inflater::Inflater() {
    ok_ = inflateInit(&stream_) == Z_OK;
}

Inflater::~Inflater() {
    if (ok_) {
        inflateEnd(&stream_);
    }
}

bool Inflater::inflate_all(std::span<const std::uint8_t> body, std::size_t limit,
                           std::vector<std::uint8_t>& out, InflateError& error) {
    // Set in advance for the plain failure returns; it means something only when the result is
    // false.
    error = InflateError::BadDeflate;
    if (!ok_) {
        return false;
    }
    const std::size_t start = out.size();
    stream_.next_in = const_cast<Bytef*>(body.data());
    stream_.avail_in = static_cast<uInt>(body.size());
    std::uint8_t chunk[16384];
    for (;;) {
        stream_.next_out = chunk;
        stream_.avail_out = sizeof chunk;
        const int rc = inflate(&stream_, Z_SYNC_FLUSH);
        const std::size_t produced = sizeof chunk - stream_.avail_out;
        // Checked before appending, so this call adds at most the limit, not counting what the
        // vector already held.
        if (out.size() - start + produced > limit) {
            error = InflateError::DataTooLong;
            return false;
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (rc == Z_STREAM_END) {
            // The stream stopped: only right at the end of the body.
            return stream_.avail_in == 0;
        }
        // No progress was possible. This is normal when the previous round used up the input while
        // exactly filling the chunk.
        if (rc == Z_BUF_ERROR) {
            return stream_.avail_in == 0;
        }
        if (rc != Z_OK) {
            return false;
        }
        // Space left in the chunk shows that no output is pending; a full chunk needs another
        // round.
        if (stream_.avail_in == 0 && stream_.avail_out != 0) {
            return true;
        }
    }
}

}  // namespace gateway::vnc
