/*
 * Draws on an X display and reads process figures from the system for the desktop benchmarks. Both
 * drawing functions open their own X connection and never return, so a caller runs them in a
 * forked child and ends it with a signal. The CPU readers give running totals: a caller samples
 * before and after the measured stretch and subtracts. session_child finds the process id that
 * cpu_seconds_of then reads.
 */
#include "desktop_bench.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gateway::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void print_uptime() {
    if (FILE* up = ::popen("uptime", "r")) {
        char text[256] = {};
        if (std::fgets(text, sizeof text, up)) {
            fmt::print("uptime: {}", text);
        }
        ::pclose(up);
    }
}

void repaint(const char* display, int width, int height) {
    Display* d = XOpenDisplay(display);
    if (d == nullptr) {
        std::_Exit(1);
    }
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    GC gc = XCreateGC(d, root, 0, nullptr);
    std::vector<XImage*> images;
    std::mt19937 rng(7);
    for (int k = 0; k < 4; ++k) {
        auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(width) * height * 4));
        auto* px = reinterpret_cast<std::uint32_t*>(data);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Each channel is a gradient plus noise of 0 to 15, and the mask wraps sums past
                // 255. With width 1920, x 1919 and k 3, red is 254 + 120 = 374 before noise, which
                // wraps to 118.
                const std::uint32_t r = (x * 255 / width + k * 40 + rng() % 16) & 0xFF;
                const std::uint32_t g = (y * 255 / height + rng() % 16) & 0xFF;
                const std::uint32_t b = ((x + y + k * 90) * 127 / width + rng() % 16) & 0xFF;
                px[y * width + x] = r << 16 | g << 8 | b;
            }
        }
        images.push_back(
            XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, data, width, height, 32, 0));
    }
    auto next = Clock::now();
    for (std::size_t frame = 0;; ++frame) {
        XPutImage(d, root, gc, images[frame % images.size()], 0, 0, 0, 0, width, height);
        XSync(d, False);
        // The deadline steps from the previous deadline, not from now, so one late frame does not
        // delay all that follow.
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
}

void red_square(const char* display, int x, int y, int side, int id_fd) {
    Display* d = XOpenDisplay(display);
    if (d == nullptr) {
        std::_Exit(1);
    }
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    XSetWindowBackground(d, root, BlackPixel(d, screen));
    XClearWindow(d, root);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0xFF0000;
    attributes.override_redirect = True;
    const Window square = XCreateWindow(
        d, root, x, y, static_cast<unsigned>(side), static_cast<unsigned>(side), 0, CopyFromParent,
        InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(d, square);
    // The server has handled the mapping before the id goes out, so the reader can move the window
    // at once.
    XSync(d, False);
    const std::string id = std::to_string(square) + "\n";
    (void)!::write(id_fd, id.data(), id.size());
    ::close(id_fd);
    // Leaving would close the connection, and the server would destroy the square with it.
    for (;;) {
        XEvent event;
        XNextEvent(d, &event);
    }
}

double cpu_seconds_of_self() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name may itself hold spaces or ')', so fields are counted from the last one. A
    // process that is gone gives an empty text and 0.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stod(field);
        } else if (i == 15) {
            stime = std::stod(field);
        }
    }
    // Both fields are in clock ticks: at 100 ticks a second, 250 + 50 gives 3.0 seconds.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<pid_t> session_child(pid_t listener) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        // A children file lists only what that one thread forked, so the listener's threads are
        // tried in turn.
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(listener) + "/task")) {
            std::ifstream children(task.path() / "children");
            pid_t pid = 0;
            if (children >> pid) {
                return pid;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

}  // namespace gateway::bench
