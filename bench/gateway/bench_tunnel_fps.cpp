// The whole remote-desktop path against the gateway alone, same desktop,
// same run: started by bench/run-hub-tunnel, which brings up the built
// pelko-hub (as `make run` starts it, PELKO_GATEWAY at the built
// pelko-gateway) and a 1920x1080 Xvnc on a network-namespace device:
//
//   bench_tunnel_fps HUB_PORT TICKET GATEWAY_HOST:PORT GATEWAY_PID HUB_PID
//                    VNC_HOST VNC_PORT NAMESPACE DISPLAY [SECONDS] [CHANGES]
//
// Each path is read by the same browser-side client on libs/guac-protocol:
// the hub's `/tunnel` as a WebSocket with the subprotocol "guacamole" and
// the ticket as "token=", or the gateway's own socket with the handshake
// the hub plays (PNG and JPEG offered). Frames a second: the desktop
// repainted whole at 60 Hz, each sync answered at once, syncs counted for
// SECONDS (20). Delay: the painter stopped, a red square moved on and off a
// probe pixel by `xdotool windowmove` CHANGES (60) times, from just before
// xdotool starts until the client has drawn the pixel's new colour at a
// sync (the instructions applied to a canvas, images decoded); p50 and p99.
// Aims: the tunnel's frames a second at least 0.9 of the gateway's, its p50
// delay at most 5 ms above.

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "desktop_bench.hpp"
#include "guac_protocol/decoder.hpp"
#include "guac_protocol/instruction.hpp"
#include "support/desktop.hpp"
#include "support/guac_client.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using guac_protocol::Instruction;
using namespace std::chrono_literals;

constexpr int width = 1920;
constexpr int height = 1080;
// The square and the pixel it covers in one place and not in the other.
constexpr int square_side = 64;
constexpr int square_on_x = 400, square_off_x = 600, square_y = 300;
constexpr int probe_x = square_on_x + square_side / 2, probe_y = square_y + square_side / 2;

// The hub's `/tunnel` as a browser's tunnel sees it: one WebSocket, the
// instructions of its text messages, an internal ping every second as
// guacamole-common-js sends them.
class TunnelClient {
  public:
    TunnelClient(std::uint16_t port, const std::string& ticket) : ws_(io_) {
        asio::ip::tcp::resolver resolver(io_);
        asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
            r.set(boost::beast::http::field::sec_websocket_protocol, "guacamole");
            r.set(boost::beast::http::field::origin, origin);
        }));
        ws_.read_message_max(1 << 20);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/tunnel?token=" + ticket);
        ws_.text(true);
        last_ping_ = Clock::now();
    }

    // Writes beside the read that may be waiting: the stream takes one of
    // each at a time.
    bool send(const Instruction& in) {
        const std::string text = guac_protocol::encode(in);
        bool done = false;
        boost::system::error_code result;
        ws_.async_write(asio::buffer(text), [&](boost::system::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        io_.restart();
        while (!done && io_.run_one() > 0) {
        }
        return done && !result;
    }

    // The next instruction other than the tunnel's own; none at the end or
    // the limit.
    std::optional<Instruction> next(std::chrono::milliseconds limit = 10s) {
        const auto until = Clock::now() + limit;
        for (;;) {
            ping_when_due();
            while (!queue_.empty()) {
                Instruction in = std::move(queue_.front());
                queue_.pop_front();
                if (!in.opcode.empty()) {
                    return in;
                }
            }
            if (ended_ || !fill(until)) {
                return std::nullopt;
            }
        }
    }

    std::optional<Instruction> next_of(const std::string& opcode,
                                       std::chrono::milliseconds limit = 10s) {
        const auto until = Clock::now() + limit;
        while (auto in = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::max(until - Clock::now(), Clock::duration::zero())))) {
            if (in->opcode == opcode) {
                return in;
            }
        }
        return std::nullopt;
    }

    std::size_t bytes() const { return bytes_; }

    // A normal close; whatever the read still waiting gets is dropped.
    void close() {
        ws_.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
        io_.restart();
        io_.run_for(2s);
    }

  private:
    void ping_when_due() {
        if (Clock::now() - last_ping_ >= 1s) {
            last_ping_ = Clock::now();
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(last_ping_.time_since_epoch())
                    .count();
            send(Instruction("", {"ping", std::to_string(ms)}));
        }
    }

    // One message read within the limit; false at the end, or at the limit
    // with the read left waiting for the next call.
    bool fill(Clock::time_point until) {
        if (!reading_) {
            reading_ = true;
            ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
                read_result_ = ec;
                reading_ = false;
                read_done_ = true;
            });
        }
        if (!read_done_) {
            io_.restart();
            io_.run_until(until);
        }
        if (!read_done_) {
            return false;
        }
        read_done_ = false;
        if (read_result_) {
            ended_ = true;
            return false;
        }
        const auto text = boost::beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        bytes_ += text.size();
        auto got = decoder_.feed(text);
        if (!got) {
            ended_ = true;
            return false;
        }
        for (auto& in : *got) {
            queue_.push_back(std::move(in));
        }
        return true;
    }

    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    bool reading_ = false;
    bool read_done_ = false;
    boost::system::error_code read_result_;
    guac_protocol::Decoder decoder_;
    std::deque<Instruction> queue_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    Clock::time_point last_ping_;
};

// The gateway's own socket, with what the hub's side of it needs here.
struct GatewayClient {
    gateway::testing::GuacClient client;

    GatewayClient(const std::string& host, std::uint16_t port) : client(host, port) {}
    bool send(const Instruction& in) { return client.send(in); }
    std::optional<Instruction> next(std::chrono::milliseconds limit = 10s) {
        return client.next(limit);
    }
    std::optional<Instruction> next_of(const std::string& opcode,
                                       std::chrono::milliseconds limit = 10s) {
        return client.next_of(opcode, limit);
    }
    std::size_t bytes() const { return client.received().size(); }
};

struct Figures {
    double fps = 0;
    double megabytes = 0;  // a second
    double session_cpu = 0;
    double hub_cpu = 0;
    std::vector<double> delays;  // milliseconds, sorted
    bool whole = false;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, at == 0 ? 0 : at - 1)];
}

// The device's network namespace, entered by the X clients forked here: an
// X display's name finds its server through an abstract socket, and those
// are a namespace's own.
std::string device_namespace;

void enter_device() {
    const int fd = ::open(("/run/netns/" + device_namespace).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::_Exit(1);
    }
    ::close(fd);
}

pid_t fork_painter(const std::string& display) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        enter_device();
        gateway::bench::repaint(display.c_str(), width, height);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The red square's process and its window id.
std::pair<pid_t, std::string> fork_square(const std::string& display) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {-1, ""};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        enter_device();
        gateway::bench::red_square(display.c_str(), square_off_x, square_y, square_side, fds[1]);
    }
    ::close(fds[1]);
    std::string id;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        id += c;
    }
    ::close(fds[0]);
    return {pid, id};
}

pid_t spawn_xdotool(const std::string& display, const std::string& window, int x) {
    std::vector<std::string> words = {"xdotool", "windowmove", window, std::to_string(x),
                                      std::to_string(square_y)};
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        enter_device();
        ::setenv("DISPLAY", display.c_str(), 1);
        ::execvp("xdotool", argv.data());
        std::_Exit(127);
    }
    return pid;
}

bool is_red(const gateway::testing::RgbImage& image) {
    if (image.width <= probe_x || image.height <= probe_y) {
        return false;
    }
    const auto* p = image.rgb.data() + (std::size_t{probe_y} * image.width + probe_x) * 3;
    return p[0] > 200 && p[1] < 60 && p[2] < 60;
}

bool is_black(const gateway::testing::RgbImage& image) {
    if (image.width <= probe_x || image.height <= probe_y) {
        return false;
    }
    const auto* p = image.rgb.data() + (std::size_t{probe_y} * image.width + probe_x) * 3;
    return p[0] < 40 && p[1] < 40 && p[2] < 40;
}

// Frames a second under the painter, then the delay of each change with
// the painter stopped.
template <class Client>
Figures measure(Client& c, std::optional<Instruction> size, const std::string& display,
                pid_t gateway_pid, pid_t hub_pid, double seconds, int changes) {
    Figures out;
    const pid_t painter = fork_painter(display);
    // The next sync answered; the display's size kept for the canvas.
    auto answer_next = [&] {
        const auto until = Clock::now() + 5s;
        while (auto in = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::max(until - Clock::now(), Clock::duration::zero())))) {
            if (in->opcode == "size" && !in->args.empty() && in->args[0] == "0") {
                size = std::move(*in);
            } else if (in->opcode == "sync") {
                return c.send(Instruction{"sync", {in->args.at(0)}});
            }
        }
        return false;
    };
    answer_next();  // the first picture is not counted
    answer_next();
    const auto child = gateway::bench::session_child(gateway_pid);
    const std::size_t bytes0 = c.bytes();
    const double cpu0 = child ? gateway::bench::cpu_seconds_of(*child) : 0;
    const double hub0 = hub_pid > 0 ? gateway::bench::cpu_seconds_of(hub_pid) : 0;
    std::size_t syncs = 0;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds && answer_next()) {
        ++syncs;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    out.fps = static_cast<double>(syncs) / elapsed;
    out.megabytes = static_cast<double>(c.bytes() - bytes0) / elapsed / 1e6;
    out.session_cpu = child ? (gateway::bench::cpu_seconds_of(*child) - cpu0) / elapsed : 0;
    out.hub_cpu = hub_pid > 0 ? (gateway::bench::cpu_seconds_of(hub_pid) - hub0) / elapsed : 0;
    stop(painter);

    // The canvas from here on, grey until drawn: the whole screen comes
    // again as the root is cleared, and the probe pixel must have been drawn
    // black before the first change.
    const auto [square, window] = fork_square(display);
    if (window.empty()) {
        fmt::print("the red square did not start\n");
        stop(square);
        return out;
    }
    gateway::testing::Canvas canvas;
    if (!size || size->args.size() < 3 || !canvas.apply(*size) ||
        !canvas.apply(Instruction{"rect", {"0", "0", "0", size->args[1], size->args[2]}}) ||
        !canvas.apply(Instruction{"cfill", {"14", "0", "128", "128", "128", "255"}})) {
        fmt::print("the display's size never came\n");
        stop(square);
        return out;
    }
    bool drawn_ok = true;
    // Applies instructions until a sync after which `done` holds; the time
    // of that sync, or none at the limit.
    auto draw_until = [&](auto done, Clock::time_point until) -> std::optional<Clock::time_point> {
        while (Clock::now() < until) {
            auto in =
                c.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (!in) {
                return std::nullopt;
            }
            if (in->opcode == "sync") {
                const auto at = Clock::now();
                c.send(Instruction{"sync", {in->args.at(0)}});
                if (done(canvas.image())) {
                    return at;
                }
                continue;
            }
            try {
                drawn_ok = canvas.apply(*in) && drawn_ok;
            } catch (const std::exception&) {
                drawn_ok = false;
            }
        }
        return std::nullopt;
    };
    if (!draw_until(is_black, Clock::now() + 10s)) {
        fmt::print("the probe pixel did not turn black\n");
        stop(square);
        return out;
    }
    std::mt19937 rng(11);
    bool on = false;
    for (int i = 0; i < changes; ++i) {
        // A pause of 20 to 60 ms, reading meanwhile, so that changes fall
        // anywhere between the gateway's frames.
        (void)draw_until([](const auto&) { return false; },
                         Clock::now() + std::chrono::milliseconds(20 + rng() % 41));
        on = !on;
        const auto t0 = Clock::now();
        const pid_t tool = spawn_xdotool(display, window, on ? square_on_x : square_off_x);
        const auto seen = on ? draw_until(is_red, t0 + 5s) : draw_until(is_black, t0 + 5s);
        if (tool > 0) {
            ::waitpid(tool, nullptr, 0);
        }
        if (!seen) {
            fmt::print("change {} was not drawn within 5 s\n", i + 1);
            break;
        }
        out.delays.push_back(std::chrono::duration<double, std::milli>(*seen - t0).count());
    }
    stop(square);
    if (!drawn_ok) {
        fmt::print("the canvas refused an instruction\n");
    }
    std::sort(out.delays.begin(), out.delays.end());
    out.whole = static_cast<int>(out.delays.size()) == changes;
    return out;
}

void report(const char* name, const Figures& f) {
    fmt::print(
        "{:<28} {:6.1f} frames/s  {:6.1f} MB/s  session CPU {:3.0f}%{}  delay p50 {:6.2f} ms  "
        "p99 {:6.2f} ms ({} changes)\n",
        name, f.fps, f.megabytes, 100 * f.session_cpu,
        f.hub_cpu > 0 ? fmt::format("  hub CPU {:3.0f}%", 100 * f.hub_cpu) : std::string(),
        percentile(f.delays, 0.5), percentile(f.delays, 0.99), f.delays.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 10) {
        fmt::print(stderr,
                   "use: bench_tunnel_fps HUB_PORT TICKET GATEWAY_HOST:PORT GATEWAY_PID HUB_PID "
                   "VNC_HOST VNC_PORT NAMESPACE DISPLAY [SECONDS] [CHANGES]\n"
                   "(bench/run-hub-tunnel starts it)\n");
        return 2;
    }
    const auto hub_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::string ticket = argv[2];
    const std::string gateway_address = argv[3];
    const pid_t gateway_pid = std::atoi(argv[4]);
    const pid_t hub_pid = std::atoi(argv[5]);
    const std::string vnc_host = argv[6];
    const std::string vnc_port = argv[7];
    device_namespace = argv[8];
    const std::string display = argv[9];
    const double seconds = argc > 10 ? std::atof(argv[10]) : 20;
    const int changes = argc > 11 ? std::atoi(argv[11]) : 60;
    const auto colon = gateway_address.rfind(':');
    const std::string gateway_host = gateway_address.substr(0, colon);
    const auto gateway_port =
        static_cast<std::uint16_t>(std::atoi(gateway_address.substr(colon + 1).c_str()));

    gateway::bench::print_uptime();
    fmt::print(
        "the built pelko-hub (as make run starts it, PELKO_GATEWAY {}) beside the same "
        "pelko-gateway alone, Xvnc {}x{} at {}:{}, {} s of frames and {} changes each\n",
        gateway_address, width, height, vnc_host, vnc_port, seconds, changes);

    // The ticket lasts 30 seconds: the tunnel first.
    Figures tunnel;
    {
        std::optional<TunnelClient> c;
        try {
            c.emplace(hub_port, ticket);
        } catch (const std::exception& e) {
            fmt::print("the tunnel did not open: {}\n", e.what());
            return 1;
        }
        auto size = c->next_of("size", 20s);
        if (!size) {
            fmt::print("the tunnel brought no picture\n");
            return 1;
        }
        tunnel = measure(*c, std::move(size), display, gateway_pid, hub_pid, seconds, changes);
        c->close();
    }
    report("hub /tunnel and gateway", tunnel);

    Figures alone;
    {
        GatewayClient c(gateway_host, gateway_port);
        if (!c.client.open_vnc({vnc_host, vnc_port, "", "", "", ""}, width, height, true)) {
            fmt::print("the gateway session did not open\n");
            return 1;
        }
        alone = measure(c, std::nullopt, display, gateway_pid, 0, seconds, changes);
    }
    report("gateway alone", alone);

    fmt::print("ratio frames/s tunnel / gateway: {:.2f} (aim >= 0.90)\n",
               alone.fps > 0 ? tunnel.fps / alone.fps : 0.0);
    fmt::print("delay p50 tunnel - gateway: {:+.2f} ms (aim <= +5 ms)\n",
               percentile(tunnel.delays, 0.5) - percentile(alone.delays, 0.5));
    return tunnel.whole && alone.whole ? 0 : 1;
}
