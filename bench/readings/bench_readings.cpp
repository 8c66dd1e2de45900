// The collector's readers against Debian's prometheus-node-exporter, in one
// run, as CPU time per sample made:
//   build/<you>/bench/readings/bench_readings [collections]
// One collection reads this machine's /proc files (each time) and a df and
// lsblk output captured at the start, and makes the samples against the
// previous collection. node_exporter runs on 127.0.0.1 with only its cpu,
// stat, meminfo, netdev, loadavg, diskstats and filesystem collectors and
// is scraped as many times; its CPU time comes from /proc/PID/stat and its
// samples are the lines it served that are not comments. The readers should
// cost at most half of node_exporter per sample.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/readings/df.hpp"
#include "agent_core/readings/drives.hpp"
#include "agent_core/readings/linux.hpp"
#include "agent_core/readings/rates.hpp"

namespace {

namespace r = agent_core::readings;

constexpr const char* kExporter = "/usr/bin/prometheus-node-exporter";
constexpr int kPort = 19100;

std::string file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A /proc file read whole with plain reads into a buffer kept between calls,
// as a collector that reads it over and over would.
std::string_view proc(const char* path, std::string& buffer) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::size_t size = 0;
    buffer.resize(std::max<std::size_t>(buffer.size(), 65536));
    for (ssize_t n; (n = ::read(fd, buffer.data() + size, buffer.size() - size)) > 0;) {
        size += static_cast<std::size_t>(n);
        if (size == buffer.size()) {
            buffer.resize(buffer.size() * 2);
        }
    }
    ::close(fd);
    return std::string_view(buffer).substr(0, size);
}

std::string output_of(const char* command) {
    std::string out;
    FILE* p = ::popen(command, "r");
    if (p == nullptr) {
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) {
        out.append(buffer, n);
    }
    ::pclose(p);
    return out;
}

double cpu_seconds_self() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds.
double cpu_seconds_of(pid_t pid) {
    const std::string stat = file(fmt::format("/proc/{}/stat", pid).c_str());
    const auto close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int k = 3; k <= 15 && rest >> field; ++k) {
        if (k == 14 || k == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One GET of /metrics on the exporter; the body, or nothing.
std::optional<std::string> scrape() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto body = reply.find("\r\n\r\n");
    if (body == std::string::npos) {
        return std::nullopt;
    }
    return reply.substr(body + 4);
}

std::size_t samples_in(const std::string& body) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        if (end > start && body[start] != '#') {
            ++n;
        }
        start = end + 1;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 10000;
    const std::string df = output_of("df -P -B1");
    const std::string lsblk = output_of("lsblk -J -b -o NAME,TYPE,SIZE,ROTA,TRAN,MOUNTPOINTS");

    // The readers.
    std::optional<r::Reading> previous;
    std::size_t made = 0;
    std::string buffer;
    const double before = cpu_seconds_self();
    for (long k = 0; k < rounds; ++k) {
        r::Reading now;
        if (auto cpu = r::linux::cpu(proc("/proc/stat", buffer))) {
            now.cpu = r::Cpu{*cpu};
        }
        now.memory = r::linux::memory(proc("/proc/meminfo", buffer));
        now.interfaces = r::linux::interfaces(proc("/proc/net/dev", buffer));
        now.uptime = r::linux::uptime_seconds(proc("/proc/uptime", buffer));
        now.load = r::linux::load_average(proc("/proc/loadavg", buffer));
        now.disks = r::df::disks(df, 1);
        now.drive_counters = r::linux::drive_counters(proc("/proc/diskstats", buffer));
        if (auto listed = r::drives::drives(lsblk)) {
            now.drives = std::move(*listed);
        }
        made += r::rates::samples(previous ? &*previous : nullptr, now, std::chrono::seconds(30))
                    .size();
        previous = std::move(now);
    }
    const double readers = cpu_seconds_self() - before;
    const double per_reader_sample = readers / static_cast<double>(made);
    fmt::print("readers:       {} collections, {} samples, {:.3f} s CPU, {:.3f} us per sample\n",
               rounds, made, readers, per_reader_sample * 1e6);

    // node_exporter.
    if (::access(kExporter, X_OK) != 0) {
        fmt::print(
            "node_exporter: {} is not installed (apt-get install "
            "prometheus-node-exporter)\n",
            kExporter);
        return 0;
    }
    const pid_t exporter = ::fork();
    if (exporter == 0) {
        const std::string listen = fmt::format("--web.listen-address=127.0.0.1:{}", kPort);
        ::execl(kExporter, kExporter, "--collector.disable-defaults", "--collector.cpu",
                "--collector.stat", "--collector.meminfo", "--collector.netdev",
                "--collector.loadavg", "--collector.diskstats", "--collector.filesystem",
                listen.c_str(), "--log.level=error", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    // Up when it first answers, within 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!scrape()) {
        if (std::chrono::steady_clock::now() > until) {
            fmt::print("node_exporter: did not answer on 127.0.0.1:{}\n", kPort);
            ::kill(exporter, SIGTERM);
            ::waitpid(exporter, nullptr, 0);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::size_t served = 0;
    const double exporter_before = cpu_seconds_of(exporter);
    for (long k = 0; k < rounds; ++k) {
        if (auto body = scrape()) {
            served += samples_in(*body);
        }
    }
    const double exporter_cpu = cpu_seconds_of(exporter) - exporter_before;
    ::kill(exporter, SIGTERM);
    ::waitpid(exporter, nullptr, 0);
    const double per_exporter_sample = exporter_cpu / static_cast<double>(served);
    fmt::print("node_exporter: {} scrapes, {} samples, {:.3f} s CPU, {:.3f} us per sample\n",
               rounds, served, exporter_cpu, per_exporter_sample * 1e6);
    fmt::print("ratio (readers / node_exporter per sample): {:.3f} (goal: at most 0.5)\n",
               per_reader_sample / per_exporter_sample);
    return 0;
}
