// The gateway's frame path against the image codecs alone, in one run:
//   build/<you>/bench/gateway/bench_frames [rounds]
// A 1920x1080 update goes through Screen::write, View::take_changes, frame
// and encode; beside it the codec on the same pixels: tjCompress2 (q80,
// 4:2:0) on a photo-like frame, libpng level 1 on it without JPEG, libpng's
// palette at level 6 on a desktop-like frame's packed indices, and 300
// scattered 32x32 tiles. Aim: at most 1.25x the codec's time (1.5x for the
// palette).

#include <fmt/format.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "frames/frames.hpp"
#include "frames/palette.hpp"
#include "guac_protocol/instruction.hpp"
#include "screen/screen.hpp"
#include "view.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using gateway::screen::Area;
using gateway::screen::Screen;

constexpr std::uint64_t width = 1920;
constexpr std::uint64_t height = 1080;

// Keeps the shortest round, the one least disturbed by other work on the machine. With no rounds
// the result stays at 1e9.
template <class F>
double best_seconds(int rounds, F&& once) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        once();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Smooth gradients with a little noise: every neighbour differs.
std::vector<std::uint8_t> photo(std::uint32_t seed) {
    // The generator's sequence is fixed by the standard, so a seed gives the same frame in every
    // run.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(width * height * 3);
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            auto* p = px.data() + (y * width + x) * 3;
            // The gradient reaches 254 at the right edge and the noise adds up to 8, so a sum can
            // pass 255 and wrap: 262 is stored as 6.
            p[0] = static_cast<std::uint8_t>((x * 255 / width + rng() % 9));
            p[1] = static_cast<std::uint8_t>((y * 255 / height + rng() % 9));
            p[2] = static_cast<std::uint8_t>(((x + y) * 127 / width + rng() % 9));
        }
    }
    return px;
}

// Windows, text-like strokes and a task bar in 12 colours.
std::vector<std::uint8_t> desktop(std::uint32_t seed) {
    std::mt19937 rng(seed);
    static const std::uint8_t colours[12][3] = {{32, 64, 96},    {255, 255, 255}, {0, 0, 0},
                                                {200, 200, 200}, {0, 120, 215},   {240, 240, 240},
                                                {90, 90, 90},    {255, 200, 0},   {20, 20, 20},
                                                {0, 160, 80},    {180, 30, 30},   {128, 128, 255}};
    std::vector<std::uint8_t> px(width * height * 3);
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            int c = 0;
            // The bar takes the last 39 rows, 1041 to 1079.
            if (y > 1040) {
                c = 6;
            } else if (x > 200 && x < 1500 && y > 100 && y < 900) {
                // Strokes fall in the first 12 of every 18 rows, like lines of text with gaps. At
                // y = 108, x = 205 gives 1543 % 11 = 3 and so black, while x = 201 gives 1515 % 11
                // = 8 and so white.
                c = (y % 18 < 12 && (x * 7 + y) % 11 < 5) ? 2 : 1;
            }
            // Gives about one pixel in 500, some 4,100 a frame, a colour drawn from the same 12,
            // so the palette does not grow. These specks are all that differs between two seeds.
            if (rng() % 500 == 0) {
                c = static_cast<int>(rng() % 12);
            }
            std::copy(colours[c], colours[c] + 3, px.data() + (y * width + x) * 3);
        }
    }
    return px;
}

// Encodes every instruction to count it. Called inside the timed rounds, it puts the encoding into
// the gateway's time.
std::size_t bytes_of(const std::vector<guac_protocol::Instruction>& batch) {
    std::size_t n = 0;
    for (const auto& in : batch) {
        n += guac_protocol::encode(in).size();
    }
    return n;
}

// One full update through the gateway: write, take, frame, encode.
double gateway_full(int rounds, const std::vector<std::uint8_t>& a,
                    const std::vector<std::uint8_t>& b, bool jpeg, std::size_t& out_bytes) {
    auto screen = Screen::make(width, height);
    gateway::View view(width, height);
    // The new view's first take happens before the clock starts, so the rounds time updates and
    // not the setup.
    view.start_again(*screen);
    view.take_changes(*screen);
    bool flip = false;
    std::uint64_t stamp = 1;
    return best_seconds(rounds, [&] {
        // Alternates the two frames, a first, so that each round brings pixels other than those
        // already on the screen.
        flip = !flip;
        (void)screen->write(Area{0, 0, width, height}, flip ? a : b);
        auto [drawn, changes] = view.take_changes(*screen);
        auto batch = gateway::frames::frame(*drawn, changes, jpeg, stamp++);
        // A frame that could not be made counts as 0 bytes; the caller is left with the last
        // round's figure.
        out_bytes = batch ? bytes_of(*batch) : 0;
    });
}

// Takes seconds and prints milliseconds: 0.010 against 0.008 shows 10.00 ms, 8.00 ms and a ratio
// of 1.25. The aim is printed for the reader and not enforced.
void line(const char* what, double gateway, double codec, double aim) {
    fmt::print("{:<28} gateway {:8.2f} ms   codec {:8.2f} ms   ratio {:5.2f}  (aim <= {:.2f})\n",
               what, gateway * 1e3, codec * 1e3, gateway / codec, aim);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, so the argument should be a positive count.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    // Shows how loaded the machine was; when it cannot be run the line is left out. The text read
    // brings its own line break.
    if (FILE* up = ::popen("uptime", "r")) {
        char text[256] = {};
        if (std::fgets(text, sizeof text, up)) {
            fmt::print("uptime: {}", text);
        }
        ::pclose(up);
    }
    const auto photo_a = photo(1), photo_b = photo(2);
    const auto desk_a = desktop(3), desk_b = desktop(4);
    std::size_t bytes = 0;

    // Photo-like frame, JPEG offered.
    const double gw_jpeg = gateway_full(rounds, photo_a, photo_b, true, bytes);
    // Made once outside the rounds, so the codec's time holds the compression and its output
    // buffer but not the setup.
    tjhandle tj = tjInitCompress();
    const double tj_time = best_seconds(rounds, [&] {
        // A null buffer of size 0 has TurboJPEG allocate one, which must go back through tjFree in
        // each round.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, photo_a.data(), width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_420,
                    80, 0);
        tjFree(out);
    });
    tjDestroy(tj);
    line("photo, JPEG q80", gw_jpeg, tj_time, 1.25);

    // The same without JPEG: true-colour PNG at level 1.
    const double gw_png = gateway_full(std::max(1, rounds / 3), photo_a, photo_b, false, bytes);
    const double png_time = best_seconds(std::max(1, rounds / 3), [&] {
        (void)gateway::frames::png_true_colour(photo_a, width, height);
    });
    line("photo, PNG level 1", gw_png, png_time, 1.25);

    // Desktop-like frame: palette PNG at level 6 on the packed indices.
    const double gw_pal = gateway_full(rounds, desk_a, desk_b, false, bytes);
    // Indexed once ahead of the clock, so the codec's time covers writing the PNG and not finding
    // the palette.
    const auto indexed = gateway::frames::Indexed::of(desk_a, width);
    const double pal_time =
        best_seconds(rounds, [&] { (void)gateway::frames::png_indexed(*indexed, width, height); });
    line("desktop, palette PNG", gw_pal, pal_time, 1.5);

    // 300 scattered 32x32 tiles of the photo over the desktop.
    std::mt19937 rng(5);
    std::vector<Area> tiles;
    for (int i = 0; i < 300; ++i) {
        // Places lie on a 60 by 33 grid, so x ends at 1888 and y at 1024, and the bottom 24 rows
        // get no tile. Places can repeat; tiles on the same place also hold the same pixels.
        tiles.push_back(Area{(rng() % (width / 32)) * 32, (rng() % (height / 32)) * 32, 32, 32});
    }
    auto screen = Screen::make(width, height);
    gateway::View view(width, height);
    (void)screen->write(Area{0, 0, width, height}, desk_a);
    // The desktop is written before this and the first take, so it is not part of the timed
    // updates.
    view.start_again(*screen);
    view.take_changes(*screen);
    std::vector<std::vector<std::uint8_t>> tile_pixels;
    for (const auto& t : tiles) {
        std::vector<std::uint8_t> px;
        for (std::uint64_t y = 0; y < 32; ++y) {
            const auto* row = photo_a.data() + ((t.y + y) * width + t.x) * 3;
            // 96 bytes are 32 pixels of 3 bytes, so a whole tile holds 3072.
            px.insert(px.end(), row, row + 96);
        }
        tile_pixels.push_back(std::move(px));
    }
    bool flip = false;
    std::uint64_t stamp = 1;
    const double gw_tiles = best_seconds(rounds, [&] {
        flip = !flip;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            auto px = tile_pixels[i];
            if (flip) {
                for (auto& v : px) {
                    // Flips the lowest bit of every byte in odd rounds, and even rounds write the
                    // original: 200 goes to 201 and back. Each round thus changes every tile, and
                    // works on a copy to keep the stored pixels.
                    v = static_cast<std::uint8_t>(v ^ 1);
                }
            }
            (void)screen->write(tiles[i], px);
        }
        // One take after all the writes, so the tiles go out as a single update.
        auto [drawn, changes] = view.take_changes(*screen);
        auto batch = gateway::frames::frame(*drawn, changes, false, stamp++);
        bytes = batch ? bytes_of(*batch) : 0;
    });
    // The codec makes one PNG for each tile, repeated places included.
    const double codec_tiles = best_seconds(rounds, [&] {
        for (const auto& px : tile_pixels) {
            (void)gateway::frames::png_true_colour(px, 32, 32);
        }
    });
    line("300 scattered tiles, PNG", gw_tiles, codec_tiles, 1.25);
    return 0;
}
