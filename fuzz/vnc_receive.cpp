// A VNC server's stream, as the gateway reads it after the sign-in, in
// pieces the input picks: every update is drawn inside the screen or
// refused, nothing reads past what was given, and a refusal is final for
// the session (the next call is not made).

#include <cstdint>
#include <string_view>

#include "screen/screen.hpp"
#include "support/check.hpp"
#include "vnc/device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    using pelko::fuzz::require;
    // The first two bytes pick the screen size, the third the piece length.
    const std::uint64_t w = 1 + data[0] % 200;
    const std::uint64_t h = 1 + data[1] % 200;
    const std::size_t piece = 1 + data[2];
    auto screen = gateway::screen::Screen::make(w, h);
    require(screen.has_value(), "a small screen is made");
    gateway::vnc::Device device;
    std::span<const std::uint8_t> rest(data + 3, size - 3);
    while (!rest.empty()) {
        const std::size_t n = std::min(piece, rest.size());
        auto r = device.receive(rest.first(n), *screen);
        require(screen->width >= 1 && screen->width <= 8192 && screen->height >= 1 &&
                    screen->height <= 8192,
                "the screen keeps a valid size");
        require(screen->pixels.size() == screen->width * screen->height * 3,
                "the pixels fill the screen");
        if (!r) {
            break;
        }
        rest = rest.subspan(n);
    }
    return 0;
}
