// The VNC server's stream: updates split anywhere, each encoding drawn,
// desktop sizes, clipboard texts long and short, and every refusal.

#include "vnc/device.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "vnc/requests.hpp"

namespace {

using gateway::screen::Area;
using gateway::screen::Screen;
using gateway::vnc::Device;
using gateway::vnc::ReceiveError;
using Bytes = std::vector<std::uint8_t>;

// Multi-byte integers go high byte first, as the protocol sends them: 768 is pushed as 3, then 0.
void u16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void u32(Bytes& b, std::uint32_t v) {
    u16(b, static_cast<std::uint16_t>(v >> 16));
    u16(b, static_cast<std::uint16_t>(v));
}
// Starts a framebuffer update: message type 0, one padding byte, then the rectangle count. The
// caller must append exactly that many rectangles, or the parser takes what follows for one of
// them.
Bytes update(std::uint16_t rects) {
    Bytes b = {0, 0};
    u16(b, rects);
    return b;
}
// Writes the 12-byte rectangle header; the body that the encoding calls for is left to the caller.
// Encodings are signed, and the cast keeps the two's complement bits: -223 goes out as FF FF FF
// 21.
void rect(Bytes& b, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
          std::int32_t encoding) {
    u16(b, x);
    u16(b, y);
    u16(b, w);
    u16(b, h);
    u32(b, static_cast<std::uint32_t>(encoding));
}
void raw_pixels(Bytes& b, std::size_t n, std::uint8_t r, std::uint8_t g, std::uint8_t bl) {
    for (std::size_t i = 0; i < n; ++i) {
        // A wire pixel is four bytes with blue first and the last one unused, the layout that the
        // pixel format request in VncRequests asks for.
        b.insert(b.end(), {bl, g, r, 0});
    }
}

// One deflate stream kept across rectangles, as a VNC server keeps it.
struct Deflater {
    z_stream z{};
    Deflater() { deflateInit(&z, 6); }
    ~Deflater() { deflateEnd(&z); }
    Bytes operator()(const Bytes& in) {
        // There is one deflate call and no loop, so the whole output must fit. The 1024 spare
        // bytes cover the header and flush marker of these small inputs.
        Bytes out(in.size() + 1024);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // A sync flush puts out all pending data up to a byte boundary but keeps the stream open,
        // so the next call continues with the same history.
        deflate(&z, Z_SYNC_FLUSH);
        // Cut by erasing: a shrinking resize here makes GCC's sanitized
        // build warn of an unbounded fill it cannot rule out.
        out.erase(out.end() - z.avail_out, out.end());
        return out;
    }
};

using Events = std::vector<gateway::vnc::Event>;

std::expected<Events, ReceiveError> feed(Device& d, Screen& s, const Bytes& b) {
    return d.receive(b, s);
}

// The screen holds three bytes per pixel, red first, row after row. The position is not
// range-checked.
const std::uint8_t* pixel(const Screen& s, std::uint64_t x, std::uint64_t y) {
    return s.pixels.data() + (y * s.width + x) * 3;
}

TEST(VncStream, ParsesUpdatesSplitAnywhere) {
    auto s = Screen::make(16, 16);
    Device d;
    Bytes b = update(0);
    auto whole = update(1);
    // The rectangle ends exactly at the corner of the 16x16 screen, so pixel (15, 15) is drawn
    // from its last four bytes.
    rect(whole, 14, 14, 2, 2, 0);
    raw_pixels(whole, 4, 10, 20, 30);
    b.insert(b.end(), whole.begin(), whole.end());
    b.push_back(2);  // bell
    std::vector<std::size_t> events;
    // One byte per call puts a split inside each header and pixel. The same Device must serve all
    // calls, because it holds the unfinished message.
    for (std::uint8_t byte : b) {
        auto r = feed(d, *s, Bytes{byte});
        ASSERT_TRUE(r);
        for (auto& e : *r) {
            events.push_back(e.index());
        }
    }
    // The numbers are positions in the event variant: two updates, then the bell. An update
    // without rectangles still gives its event.
    EXPECT_EQ(events, (std::vector<std::size_t>{0, 0, 3}));
    EXPECT_EQ(pixel(*s, 15, 15)[0], 10);
    EXPECT_EQ(pixel(*s, 15, 15)[2], 30);
}

TEST(VncStream, DrawsCopyZlibAndZrle) {
    auto s = Screen::make(128, 80);
    Device d;
    // Zlib and ZRLE rectangles each have their own deflate stream, so they need separate deflaters
    // here.
    Deflater zlib_stream, zrle_stream;
    Bytes b = update(4);
    // zlib: a 2x1 red rectangle, then CopyRect of it.
    Bytes red;
    raw_pixels(red, 2, 255, 0, 0);
    auto z = zlib_stream(red);
    rect(b, 0, 0, 2, 1, 6);
    u32(b, static_cast<std::uint32_t>(z.size()));
    b.insert(b.end(), z.begin(), z.end());
    // CopyRect carries no pixels, only the source corner, here (0, 0). It therefore depends on the
    // zlib rectangle before it having been drawn.
    rect(b, 10, 10, 2, 1, 1);
    u16(b, 0);
    u16(b, 0);
    // ZRLE over 66x2 (two tiles): a solid green tile, then a 2-colour
    // palette tile.
    Bytes tiles = {1, 0, 255, 0};                              // solid: blue, green, red
    tiles.insert(tiles.end(), {2, 0, 0, 255, 255, 255, 255});  // palette: red, white
    // Two colours take one bit per pixel, highest bit first, and each row starts a new byte: 0x40
    // is 01 and 0x80 is 10 in the top two bits.
    tiles.insert(tiles.end(), {0x40, 0x80});                   // row 0: 0,1; row 1: 1,0
    auto zt = zrle_stream(tiles);
    // Tiles are at most 64 pixels wide, so 66x2 splits into a 64x2 tile and a 2x2 tile.
    rect(b, 0, 20, 66, 2, 16);
    u32(b, static_cast<std::uint32_t>(zt.size()));
    b.insert(b.end(), zt.begin(), zt.end());
    // A second zlib rectangle continues the same stream.
    auto z2 = zlib_stream(red);
    rect(b, 5, 5, 2, 1, 6);
    u32(b, static_cast<std::uint32_t>(z2.size()));
    b.insert(b.end(), z2.begin(), z2.end());
    // A 2x1 ZRLE rectangle as a two-colour palette tile: 8 bytes, one more
    // than its raw pixels, as TigerVNC sends it.
    auto small = zrle_stream(Bytes{2, 0, 0, 255, 0, 255, 0, 0x40});
    // Raises the low byte of the rectangle count from 4 to 5, now that a fifth rectangle follows.
    b[3] = 5;
    rect(b, 100, 70, 2, 1, 16);
    u32(b, static_cast<std::uint32_t>(small.size()));
    b.insert(b.end(), small.begin(), small.end());
    auto r = feed(d, *s, b);
    ASSERT_TRUE(r) << static_cast<int>(r.error());
    // Five rectangles belong to one update message and so give one event.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(pixel(*s, 100, 70)[0], 255);
    EXPECT_EQ(pixel(*s, 101, 70)[1], 255);
    EXPECT_EQ(pixel(*s, 1, 0)[0], 255);
    EXPECT_EQ(pixel(*s, 11, 10)[0], 255);
    EXPECT_EQ(pixel(*s, 6, 5)[0], 255);
    EXPECT_EQ(pixel(*s, 63, 21)[1], 255);  // green tile
    EXPECT_EQ(pixel(*s, 64, 20)[1], 0);    // palette red
    EXPECT_EQ(pixel(*s, 65, 20)[1], 255);  // palette white
    EXPECT_EQ(pixel(*s, 64, 21)[1], 255);
    EXPECT_EQ(s->moves.size(), 0u);  // the copy's source was still marked
}

TEST(VncStream, ResizesOnADesktopSize) {
    auto s = Screen::make(16, 16);
    Device d;
    Bytes b = update(1);
    // For this pseudo-encoding the width and height are the new desktop size, and no body follows.
    rect(b, 0, 0, 1024, 768, -223);
    auto r = feed(d, *s, b);
    ASSERT_TRUE(r);
    // The resize is reported before the update that carried it, so a reader of the events learns
    // the new size first.
    ASSERT_EQ(r->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<gateway::vnc::Resized>((*r)[0]));
    EXPECT_TRUE(std::holds_alternative<gateway::vnc::Updated>((*r)[1]));
    EXPECT_EQ(s->width, 1024u);
}

TEST(VncStream, ReadsClipboardTextsAndDropsLongOnes) {
    auto s = Screen::make(16, 16);
    Device d;
    Bytes b = {3, 0, 0, 0};
    u32(b, 2);
    // Clipboard text arrives as Latin-1 and leaves as UTF-8: the single byte E9 becomes C3 A9.
    b.insert(b.end(), {'a', 0xE9});
    auto r = feed(d, *s, b);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(std::get<gateway::vnc::CutText>((*r)[0]).text, "a\xC3\xA9");

    // 2,000,000 bytes: no event, and what follows it is dropped until the
    // whole text has gone by.
    Bytes big = {3, 0, 0, 0};
    u32(big, 2000000);
    big.resize(big.size() + 1000, 'x');
    auto r2 = feed(d, *s, big);
    ASSERT_TRUE(r2);
    EXPECT_TRUE(r2->empty());
    // The 1,999,000 bytes left end exactly before the bell. Skipping one too few would refuse a 9
    // as a message, and one too many would swallow the bell.
    Bytes rest(2000000 - 1000, 9);  // 9 would be an unknown message
    rest.push_back(2);
    auto r3 = feed(d, *s, rest);
    ASSERT_TRUE(r3);
    ASSERT_EQ(r3->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<gateway::vnc::Bell>((*r3)[0]));

    // A text of exactly 1,048,576 bytes still gives its event, so the limit may not be lower than
    // that.
    Bytes limit = {3, 0, 0, 0};
    u32(limit, 1048576);
    limit.resize(limit.size() + 1048576, 'y');
    auto r4 = feed(d, *s, limit);
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->size(), 1u);
}

TEST(VncStream, RefusesWhatItDidNotAskFor) {
    struct Case {
        std::string name;
        Bytes bytes;
        ReceiveError error;
    };
    auto one = [](std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                  std::int32_t e) {
        Bytes b = update(1);
        rect(b, x, y, w, h, e);
        return b;
    };
    // Only the length is sent and no body, so a refusal must come from the announced length
    // itself.
    auto with_length = [&](std::int32_t e, std::uint32_t length) {
        Bytes b = one(0, 0, 4, 4, e);
        u32(b, length);
        return b;
    };
    auto zrle_body = [](const Bytes& tiles) {
        // Each case runs on a new Device, so its body must begin a new deflate stream.
        Deflater z;
        auto body = z(tiles);
        Bytes b = update(1);
        rect(b, 0, 0, 4, 4, 16);
        u32(b, static_cast<std::uint32_t>(body.size()));
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    Bytes twice = update(2);
    rect(twice, 0, 0, 20, 20, -223);
    rect(twice, 0, 0, 20, 20, -223);
    // Three full-screen rectangles draw 768 pixels on a screen of 256, more than one update may.
    Bytes too_many = update(3);
    for (int i = 0; i < 3; ++i) {
        rect(too_many, 0, 0, 16, 16, 0);
        raw_pixels(too_many, 256, 1, 1, 1);
    }
    Bytes short_zlib = one(0, 0, 4, 4, 6);
    {
        Deflater z;
        Bytes px;
        // A 4x4 rectangle needs 16 pixels, so this valid stream inflates to 60 bytes instead of
        // 64.
        raw_pixels(px, 15, 1, 1, 1);
        auto body = z(px);
        u32(short_zlib, static_cast<std::uint32_t>(body.size()));
        short_zlib.insert(short_zlib.end(), body.begin(), body.end());
    }
    // In the ZRLE cases, 131 announces a palette of three colours and index 5 lies past it; 128 is
    // a plain run, where length byte 20 means 21 pixels in a tile of 16; and the solid tile 1
    // leaves the 9 unread. The long zlib body announces 1089 bytes for 64 bytes of pixels.
    const std::vector<Case> cases = {
        {"colour map", {1}, ReceiveError::UnknownMessage},
        {"unknown message", {7}, ReceiveError::UnknownMessage},
        {"hextile", one(0, 0, 1, 1, 5), ReceiveError::UnknownEncoding},
        {"outside", one(15, 15, 2, 2, 0), ReceiveError::OutsideScreen},
        {"zero size", one(0, 0, 0, 10, -223), ReceiveError::BadDesktopSize},
        {"second size", twice, ReceiveError::BadDesktopSize},
        {"over the budget", too_many, ReceiveError::TooManyPixels},
        {"long zlib body", with_length(6, 4 * 4 * 4 + 1025), ReceiveError::DataTooLong},
        {"not deflate",
         [&] {
             // The length 4 is acceptable, so the refusal has to come from inflating the bytes.
             Bytes b = with_length(6, 4);
             b.insert(b.end(), {1, 2, 3, 4});
             return b;
         }(),
         ReceiveError::BadDeflate},
        {"short zlib", short_zlib, ReceiveError::BadLength},
        {"subencoding 17", zrle_body({17}), ReceiveError::BadZrle},
        {"index past the palette", zrle_body({131, 0, 0, 1, 0, 0, 2, 0, 0, 3, 5}),
         ReceiveError::BadZrle},
        {"run past the tile", zrle_body({128, 0, 0, 1, 20}), ReceiveError::BadZrle},
        {"left over", zrle_body({1, 0, 0, 1, 9}), ReceiveError::BadZrle},
    };
    for (const auto& c : cases) {
        // A new screen and device per case keep one refusal from affecting the next.
        auto s = Screen::make(16, 16);
        Device d;
        auto r = feed(d, *s, c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(VncRequests, BuildsTheClientMessages) {
    namespace rq = gateway::vnc::requests;
    // Asks for 32 bits per pixel, little-endian, with red shifted by 16, green by 8 and blue by 0.
    // The explicit length is needed because the literal contains zero bytes.
    EXPECT_EQ(rq::pixel_format(),
              std::string("\0\0\0\0\x20\x18\0\x01\0\xff\0\xff\0\xff\x10\x08\0\0\0\0", 20));
    // Five encodings in order of preference: 16, 6, 1, 0 and -223. With the 4-byte header that
    // makes 4 + 5 * 4 = 24 bytes.
    EXPECT_EQ(
        rq::encodings(),
        std::string("\x02\0\0\x05\0\0\0\x10\0\0\0\x06\0\0\0\x01\0\0\0\0\xff\xff\xff\x21", 24));
    EXPECT_EQ(rq::update(true, 1024, 768), std::string("\x03\x01\0\0\0\0\x04\0\x03\x00", 10));
    EXPECT_EQ(rq::key(0xFF0D, true), std::string("\x04\x01\0\0\0\0\xff\x0d", 8));
    // 3839 is 0x0EFF and 2159 is 0x086F, each sent high byte first after the button mask.
    EXPECT_EQ(rq::pointer(1, 3839, 2159), std::string("\x05\x01\x0e\xff\x08\x6f", 6));
    // The first character fits Latin-1 as E9 and the euro sign does not, so it becomes a question
    // mark. The length counts the 2 converted bytes, not the 5 given.
    EXPECT_EQ(rq::cut_text("\xC3\xA9\xE2\x82\xAC"), std::string("\x06\0\0\0\0\0\0\x02\xe9?", 10));
}

}  // namespace
