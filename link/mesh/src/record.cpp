// Length-prefixed messages of the TCP carriers.

#include "mesh/record.hpp"

namespace pelko::link::mesh {

// Puts a two-byte length, high byte first, in front of a message and finds it again when reading;
// nullopt means that bytes are still missing, so the caller adds more and asks again from the same
// start.
std::expected<std::optional<Framed>, NoiseError> next_framed(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < length_size) {
        return std::nullopt;
    }
    // Bytes 1 and 2 give 258.
    const std::size_t n = (std::size_t{buffer[0]} << 8) | buffer[1];
    if (n == 0) {
        return std::unexpected(NoiseError{NoiseError::Kind::Malformed});
    }
    if (buffer.size() < length_size + n) {
        return std::nullopt;
    }
    return Framed{buffer.subspan(length_size, n), length_size + n};
}

void append_framed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body) {
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace pelko::link::mesh
