// Frames a second from a changing 1920x1080 desktop, in one run:
//   build/<you>/bench/gateway/bench_vnc_fps [seconds]
// An Xvnc on the loopback is repainted whole at 60 Hz by a bench X client.
// First libvncclient (the gateway's encodings and pixel format, the next
// request at once) counts updates a second and its CPU; then a gateway
// session, driven by a client of the project's Guacamole codec that offers
// PNG and JPEG and answers each sync at once, counts syncs, bytes and the
// session process's CPU. The ratio is frames a second over the smaller of
// updates a second and 30.3 (the 33 ms pacing cap); aim 0.9 or more.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "support/desktop.hpp"
#include "support/guac_client.hpp"
#include "testing/gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int width = 1920;
constexpr int height = 1080;

// The bench X client: the root window painted whole with one of a few
// photo-like images, a new one every 1/60 s.
[[noreturn]] void repaint(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
        std::_Exit(1);
    }
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    GC gc = XCreateGC(d, root, 0, nullptr);
    std::vector<XImage*> images;
    std::mt19937 rng(7);
    for (int k = 0; k < 4; ++k) {
        auto* data = static_cast<char*>(std::malloc(std::size_t{width} * height * 4));
        auto* px = reinterpret_cast<std::uint32_t*>(data);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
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
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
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
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int updates = 0;

void counted(rfbClient*) {
    ++updates;
}

void quiet(const char*, ...) {}

// libvncclient with the gateway's pixel format and encodings.
void run_libvncclient(std::uint16_t port, double seconds) {
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->format.depth = 24;
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->format.redMax = client->format.greenMax = client->format.blueMax = 255;
    client->appData.encodingsString = "zrle zlib copyrect raw";
    client->FinishedFrameBufferUpdate = counted;
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    int argc = 0;
    if (!rfbInitClient(client, &argc, nullptr)) {
        fmt::print("libvncclient did not connect\n");
        return;
    }
    // The first picture is not counted.
    while (updates == 0 && WaitForMessage(client, 1000000) >= 0) {
        HandleRFBServerMessage(client);
    }
    updates = 0;
    const double cpu0 = cpu_seconds_of_self();
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        if (WaitForMessage(client, 100000) > 0 && !HandleRFBServerMessage(client)) {
            break;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds_of_self() - cpu0;
    fmt::print("libvncclient: {:.1f} updates/s, CPU {:.0f}% ({:.1f} ms an update)\n",
               updates / elapsed, 100 * cpu / elapsed, updates ? 1e3 * cpu / updates : 0.0);
    rfbClientCleanup(client);
}

std::optional<pid_t> session_child(pid_t listener) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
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

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    if (FILE* up = ::popen("uptime", "r")) {
        char text[256] = {};
        if (std::fgets(text, sizeof text, up)) {
            fmt::print("uptime: {}", text);
        }
        ::pclose(up);
    }
    gateway::testing::Xvnc x(width, height);
    if (!x.running()) {
        fmt::print("Xvnc did not start\n");
        return 1;
    }
    const pid_t painter = ::fork();
    if (painter == 0) {
        repaint(x.display());
    }
    std::this_thread::sleep_for(500ms);

    run_libvncclient(x.port(), seconds);
    const double cap = 1.0 / 0.033;

    pelko::testing::GatewayProcess g(PELKO_GATEWAY_BINARY, {"listen", "127.0.0.1:0"});
    gateway::testing::GuacClient hub(g.host(), g.port());
    if (!hub.open_vnc({"127.0.0.1", std::to_string(x.port()), "", "", "", ""}, width, height,
                      true)) {
        fmt::print("the gateway session did not open\n");
        return 1;
    }
    const auto child = session_child(g.pid());
    std::size_t syncs = 0;
    auto answer_next = [&] {
        auto in = hub.next_of("sync", 5s);
        if (!in) {
            return false;
        }
        hub.send(guac_protocol::Instruction{"sync", {in->args.at(0)}});
        return true;
    };
    answer_next();  // the first picture is not counted
    const std::size_t bytes0 = hub.received().size();
    const double cpu0 = child ? cpu_seconds_of(*child) : 0;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds && answer_next()) {
        ++syncs;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = child ? cpu_seconds_of(*child) - cpu0 : 0;
    const double fps = syncs / elapsed;
    fmt::print("gateway: {:.1f} frames/s, {:.1f} MB/s, CPU {:.0f}% ({:.1f} ms a frame)\n", fps,
               (hub.received().size() - bytes0) / elapsed / 1e6, 100 * cpu / elapsed,
               syncs ? 1e3 * cpu / syncs : 0.0);
    fmt::print("ratio frames/s / min(updates/s, {:.1f}): {:.2f} (aim >= 0.90)\n", cap,
               fps / std::min(updates / seconds, cap));
    ::kill(painter, SIGKILL);
    ::waitpid(painter, nullptr, 0);
    return 0;
}
