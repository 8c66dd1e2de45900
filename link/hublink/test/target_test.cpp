// The hub link's targets and the header it writes before a device's bytes.

#include <gtest/gtest.h>

#include "hublink/hublink.hpp"

namespace hublink = pelko::link::hublink;

namespace {

// Checks how a target's text is parsed and which bytes the stream header holds. The first test
// runs a table of texts through parse_target, expecting a socket path, a loopback address or one
// fixed error. The second builds a header from known values and compares it field by field.
TEST(HublinkTarget, TakesASocketPathOrALoopbackAddress) {
    struct Case {
        std::string text;
        std::string socket, loopback;  // both empty: refused
    };
    // Accepted texts come back normalized: in the first path the double slash collapses and ".."
    // removes "hub", and port 08443 becomes 8443. Port 65536 is one above the largest port, and an
    // IPv6 address needs its brackets.
    const Case cases[] = {
        {"/run//hub/../link.sock", "/run/link.sock", ""},
        {"/run/hub/link.sock/", "/run/hub/link.sock", ""},
        {"127.0.0.1:8443", "", "127.0.0.1:8443"},
        {"127.0.0.9:1", "", "127.0.0.9:1"},
        {"[::1]:8443", "", "[::1]:8443"},
        {"[0:0::1]:08443", "", "[::1]:8443"},
        {"127.0.0.1:0", "", ""},
        {"127.0.0.1:65536", "", ""},
        {"localhost:8443", "", ""},
        {"0.0.0.0:8443", "", ""},
        {"192.0.2.1:8443", "", ""},
        {"127.0.0.1", "", ""},
        {"::1:8443", "", ""},
        {"run/link.sock", "", ""},
        {"./link.sock", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto t = hublink::parse_target(c.text);
        if (c.socket.empty() && c.loopback.empty()) {
            ASSERT_FALSE(t) << c.text;
            EXPECT_EQ(t.error().text,
                      "hublink: the target must be the path of the hub's socket, or a loopback "
                      "address and a port, for example 127.0.0.1:8443");
            continue;
        }
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->socket, c.socket) << c.text;
        EXPECT_EQ(t->loopback, c.loopback) << c.text;
    }
}

TEST(HublinkHeader, NamesTheDeviceByItsLinkAddress) {
    pelko::link::devices::Address source{0xfd, 0x50, 0x45, 0x4c, 0x4b, 0x4f, 1, 2,
                                         3,    4,    5,    6,    7,    8,    9, 10};
    auto h = hublink::device_header(source, 0xbeef, 443);
    // The 12-byte signature, then 0x21 for version 2 with the PROXY command, 0x21 for TCP over
    // IPv6, and the length 0x0024: 16 + 16 + 2 + 2 = 36 bytes follow.
    const std::uint8_t start[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                                  0x55, 0x49, 0x54, 0x0A, 0x21, 0x21, 0x00, 0x24};
    EXPECT_TRUE(std::equal(std::begin(start), std::end(start), h.begin()));
    EXPECT_TRUE(std::equal(source.begin(), source.end(), h.begin() + 16));
    // The destination address is left zero.
    for (int i = 32; i < 48; ++i) {
        EXPECT_EQ(h[i], 0) << i;
    }
    // Ports are in network byte order, source first; 443 is 0x01bb.
    EXPECT_EQ(h[48], 0xbe);
    EXPECT_EQ(h[49], 0xef);
    EXPECT_EQ(h[50], 0x01);
    EXPECT_EQ(h[51], 0xbb);
}

}  // namespace
