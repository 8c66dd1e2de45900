// Frames a second from a changing 1920x1080 desktop, in one run:
//   build/<you>/bench/gateway/bench_vnc_fps [seconds]
// An Xvnc on the loopback is repainted whole at 60 Hz by a bench X client.
// First libvncclient (the gateway's encodings and pixel format, the next
// request at once) counts updates a second and its CPU; then a gateway
// session, driven by a client of the project's Guacamole codec that offers
// PNG and JPEG and answers each sync at once, counts syncs, bytes and the
// session process's CPU. The ratio is frames a second over the smaller of
// updates a second and 30.3 (the 33 ms pacing cap); aim 0.9 or more.

#include <fmt/format.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop_bench.hpp"
#include "support/desktop.hpp"
#include "support/guac_client.hpp"
#include "testing/gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int width = 1920;
constexpr int height = 1080;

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
    const double cpu0 = gateway::bench::cpu_seconds_of_self();
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        if (WaitForMessage(client, 100000) > 0 && !HandleRFBServerMessage(client)) {
            break;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = gateway::bench::cpu_seconds_of_self() - cpu0;
    fmt::print("libvncclient: {:.1f} updates/s, CPU {:.0f}% ({:.1f} ms an update)\n",
               updates / elapsed, 100 * cpu / elapsed, updates ? 1e3 * cpu / updates : 0.0);
    rfbClientCleanup(client);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    gateway::bench::print_uptime();
    gateway::testing::Xvnc x(width, height);
    if (!x.running()) {
        fmt::print("Xvnc did not start\n");
        return 1;
    }
    const pid_t painter = ::fork();
    if (painter == 0) {
        gateway::bench::repaint(x.display().c_str(), width, height);
    }
    std::this_thread::sleep_for(500ms);

    run_libvncclient(x.port(), seconds);
    const double cap = 1.0 / 0.033;

    pelko::testing::GatewayProcess g(PELKO_GATEWAY_BINARY,
                                     {"listen", "127.0.0.1:0", "--loopback-devices"});
    gateway::testing::GuacClient hub(g.host(), g.port(), g.secret());
    if (!hub.open_vnc({"127.0.0.1", std::to_string(x.port()), "", "", "", ""}, width, height,
                      true)) {
        fmt::print("the gateway session did not open\n");
        return 1;
    }
    const auto child = gateway::bench::session_child(g.pid());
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
    const double cpu0 = child ? gateway::bench::cpu_seconds_of(*child) : 0;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds && answer_next()) {
        ++syncs;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = child ? gateway::bench::cpu_seconds_of(*child) - cpu0 : 0;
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
