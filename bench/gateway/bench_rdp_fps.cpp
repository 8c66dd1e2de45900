// Frames a second from a changing 1920x1080 RDP desktop, in one run:
//   build/<you>/bench/gateway/bench_rdp_fps [seconds]
// (as root: the desktop is xrdp over TLS in front of an Xvnc in a
// network-namespace test host). This program, started again inside the host
// as "paint", repaints the Xvnc's root window whole at 60 Hz. First a client
// on FreeRDP, with the gateway's own settings and gdi pixel format, counts
// its paints (EndPaint calls that drew something) and the area they drew,
// and its CPU; then a gateway session, driven by a client of the project's
// Guacamole codec that offers PNG and JPEG and answers each sync at once,
// counts syncs, the area of the images they bring, bytes and the session
// process's CPU. FreeRDP ends a paint with every update it reads, a tile of
// the desktop or so, so paints and syncs are no like counts: the ratio is
// screens a second (drawn area over 1920x1080) through the gateway over
// those FreeRDP drew; aim 0.8 or more.

#include <fmt/format.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base64.hpp"
#include "desktop_bench.hpp"
#include "rdp/opening.hpp"
#include "support/guac_client.hpp"
#include "support/rdp_desktop.hpp"
#include "testing/gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int width = 1920;
constexpr int height = 1080;
const std::string user = "pelko";
const std::string password = "bench-Pw1";

std::size_t paints = 0;
double area = 0;         // pixels the paints drew
double screen_rate = 0;  // whole screens' worth drawn a second

BOOL counted_paint(rdpContext* context) {
    HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
    if (hwnd->invalid && !hwnd->invalid->null && hwnd->ninvalid > 0) {
        ++paints;
        for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
            area += static_cast<double>(hwnd->cinvalid[i].w) * hwnd->cinvalid[i].h;
        }
        hwnd->invalid->null = TRUE;
        hwnd->ninvalid = 0;
    }
    return TRUE;
}

BOOL bench_post_connect(freerdp* instance) {
    if (!gdi_init(instance, PIXEL_FORMAT_RGBX32)) {
        return FALSE;
    }
    instance->update->EndPaint = counted_paint;
    return TRUE;
}

int any_certificate(freerdp*, const BYTE*, size_t, const char*, UINT16, DWORD) {
    return 2;
}

BOOL no_questions(freerdp*, char**, char**, char**) {
    return TRUE;
}

BOOL drop_log(const wLogMessage*) {
    return TRUE;
}

// A FreeRDP client with the settings the gateway gives its own.
void run_freerdp(const std::string& host, double seconds) {
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
    wLogCallbacks callbacks{};
    callbacks.message = drop_log;
    WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);

    freerdp* instance = freerdp_new();
    instance->PostConnect = bench_post_connect;
    instance->VerifyX509Certificate = any_certificate;
    instance->Authenticate = no_questions;
    if (!freerdp_context_new(instance)) {
        fmt::print("FreeRDP: no context\n");
        return;
    }
    gateway::rdp::opening::Terms terms;
    terms.username = gateway::WipedBytes(std::string_view(user));
    terms.password = gateway::WipedBytes(std::string_view(password));
    terms.width = width;
    terms.height = height;
    terms.security = gateway::handshake::SecurityOffer::Tls;
    rdpSettings* settings = instance->settings;
    if (!gateway::rdp::opening::config(terms, settings) ||
        !freerdp_settings_set_string(settings, FreeRDP_ServerHostname, host.c_str()) ||
        !freerdp_settings_set_uint32(settings, FreeRDP_ServerPort, 3389) ||
        !freerdp_connect(instance)) {
        fmt::print("FreeRDP did not connect\n");
        freerdp_context_free(instance);
        freerdp_free(instance);
        return;
    }
    auto pump = [&](Clock::time_point until) {
        while (Clock::now() < until && !freerdp_shall_disconnect(instance)) {
            HANDLE handles[MAXIMUM_WAIT_OBJECTS];
            const DWORD n =
                freerdp_get_event_handles(instance->context, handles, MAXIMUM_WAIT_OBJECTS);
            if (n == 0 || WaitForMultipleObjects(n, handles, FALSE, 100) == WAIT_FAILED ||
                !freerdp_check_event_handles(instance->context)) {
                return false;
            }
        }
        return true;
    };
    // The first picture is not counted.
    const auto first = Clock::now() + 10s;
    while (paints == 0 && Clock::now() < first && pump(Clock::now() + 100ms)) {
    }
    paints = 0;
    area = 0;
    const double cpu0 = gateway::bench::cpu_seconds_of_self();
    const auto start = Clock::now();
    const bool whole = pump(start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = gateway::bench::cpu_seconds_of_self() - cpu0;
    const double screens = area / (double{width} * height);
    screen_rate = screens / elapsed;
    fmt::print(
        "FreeRDP: {:.1f} paints/s, {:.1f} screens/s, CPU {:.0f}% ({:.2f} ms a paint, {:.1f} ms a "
        "screen){}\n",
        static_cast<double>(paints) / elapsed, screen_rate, 100 * cpu / elapsed,
        paints ? 1e3 * cpu / static_cast<double>(paints) : 0.0,
        screens > 0 ? 1e3 * cpu / screens : 0.0, whole ? "" : " (the connection ended early)");
    gdi_free(instance);
    freerdp_disconnect(instance);
    freerdp_context_free(instance);
    freerdp_free(instance);
}

// The width times height of a PNG or JPEG from its first bytes; none until
// they hold it.
std::optional<double> image_area(const std::string& b) {
    auto be16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(b[at])) << 8 |
               static_cast<unsigned char>(b[at + 1]);
    };
    auto be32 = [&](std::size_t at) { return be16(at) << 16 | be16(at + 2); };
    if (b.size() >= 24 && b.starts_with("\x89PNG")) {
        return static_cast<double>(be32(16)) * be32(20);
    }
    // JPEG: the frame header's marker (FFC0 to FFC2) after the segments
    // before it.
    for (std::size_t at = 2; at + 9 <= b.size();) {
        if (static_cast<unsigned char>(b[at]) != 0xFF) {
            return std::nullopt;
        }
        const unsigned marker = static_cast<unsigned char>(b[at + 1]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            return static_cast<double>(be16(at + 5)) * be16(at + 7);
        }
        at += 2 + be16(at + 2);
    }
    return std::nullopt;
}

// The pixels the gateway's images cover, read from the instructions.
struct ImageArea {
    std::map<std::string, std::string> open;  // stream -> first bytes, until measured
    double pixels = 0;

    void see(const guac_protocol::Instruction& in) {
        if (in.opcode == "img" && !in.args.empty()) {
            open[in.args[0]].clear();
        } else if (in.opcode == "blob" && in.args.size() == 2) {
            auto it = open.find(in.args[0]);
            if (it != open.end() && gateway::base64::decode_into(in.args[1], it->second)) {
                if (auto a = image_area(it->second)) {
                    pixels += *a;
                    open.erase(it);
                }
            }
        } else if (in.opcode == "end" && !in.args.empty()) {
            open.erase(in.args[0]);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "paint") {
        gateway::bench::repaint(nullptr, width, height);
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    gateway::bench::print_uptime();
    gateway::testing::RdpDesktop d(gateway::testing::RdpServer::Xrdp, user, password, "cert.pem",
                                   width, height);
    if (!d.running()) {
        fmt::print("xrdp did not start\n");
        return 1;
    }
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    d.start_x(self + " paint", "paint.out");
    std::this_thread::sleep_for(500ms);

    run_freerdp(d.address(), seconds);

    pelko::testing::GatewayProcess g(PELKO_GATEWAY_BINARY,
                                     {"listen", "127.0.0.1:0", "--loopback-devices"});
    gateway::testing::GuacClient hub(g.host(), g.port(), g.secret());
    if (!hub.open_rdp({d.address(), "3389", user, password, "", "", "", "tls", "true", "", ""},
                      width, height, true)) {
        fmt::print("the gateway session did not open\n");
        return 1;
    }
    const auto child = gateway::bench::session_child(g.pid());
    std::size_t syncs = 0;
    ImageArea images;
    auto answer_next = [&] {
        std::vector<guac_protocol::Instruction> before;
        auto in = hub.next_of("sync", 10s, &before);
        if (!in) {
            return false;
        }
        for (const auto& i : before) {
            images.see(i);
        }
        hub.send(guac_protocol::Instruction{"sync", {in->args.at(0)}});
        return true;
    };
    answer_next();  // the first picture is not counted
    images.pixels = 0;
    const std::size_t bytes0 = hub.received().size();
    const double cpu0 = child ? gateway::bench::cpu_seconds_of(*child) : 0;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds && answer_next()) {
        ++syncs;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = child ? gateway::bench::cpu_seconds_of(*child) - cpu0 : 0;
    const double fps = static_cast<double>(syncs) / elapsed;
    const double screens = images.pixels / (double{width} * height);
    fmt::print(
        "gateway: {:.1f} frames/s, {:.1f} screens/s, {:.1f} MB/s, CPU {:.0f}% ({:.1f} ms a "
        "frame, {:.1f} ms a screen)\n",
        fps, screens / elapsed, static_cast<double>(hub.received().size() - bytes0) / elapsed / 1e6,
        100 * cpu / elapsed, syncs ? 1e3 * cpu / static_cast<double>(syncs) : 0.0,
        screens > 0 ? 1e3 * cpu / screens : 0.0);
    fmt::print("ratio screens/s gateway / FreeRDP: {:.2f} (aim >= 0.80)\n",
               screen_rate > 0 ? screens / elapsed / screen_rate : 0.0);
    return 0;
}
