// The PROXY protocol version 2 header in front of each link socket stream:
// a header is taken only in the one form the link agent writes (a PROXY
// command for TCP over IPv6 with 36 address bytes), only from the link mesh
// prefix, and names the source address and port it carries.

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "fleet/access/listen/link.hpp"
#include "support/check.hpp"

namespace {

using namespace hub::fleet::access::listen;
using pelko::fuzz::require;

constexpr std::array<unsigned char, 12> signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Short inputs are completed from a well-formed header, so that the
    // fuzzer reaches the checks behind the fixed bytes.
    std::array<unsigned char, link::header_size> bytes{
        0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21,
        0x21, 0x00, 0x24, 0xFD, 0x50, 0x45, 0x4C, 0x4B, 0x4F, 0,    0,    0,    0,
        0,    0,    0,    0,    0,    1,    0xFD, 0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    1,    0x9C, 0x40, 0x01, 0xBB};
    std::memcpy(bytes.data(), data, std::min(size, bytes.size()));

    auto device = link::header::device(std::span<const unsigned char, link::header_size>(bytes));
    if (!device) {
        return 0;
    }
    require(std::equal(signature.begin(), signature.end(), bytes.begin()),
            "a header without the signature is refused");
    require(bytes[12] == 0x21, "only version 2 with the PROXY command is taken");
    require(bytes[13] == 0x21, "only TCP over IPv6 is taken");
    require(bytes[14] == 0x00 && bytes[15] == 36, "only the 36-byte address block is taken");
    const auto address = device->address();
    require(address.is_v6(), "a device address is IPv6");
    const auto v6 = address.to_v6().to_bytes();
    require(std::equal(v6.begin(), v6.end(), bytes.begin() + 16),
            "the device address is the header's source address");
    require(v6[0] == 0xFD && v6[1] == 0x50 && v6[2] == 0x45 && v6[3] == 0x4C && v6[4] == 0x4B &&
                v6[5] == 0x4F,
            "a device address lies in the link mesh prefix");
    require(device->port() == ((bytes[48] << 8) | bytes[49]),
            "the device port is the header's source port");
    return 0;
}
