// A 200 MiB download over https from a site of its own on 127.0.0.1 (a
// child process), by curl straight to the site and by curl through the
// tab gate, one run each: the time of each, their ratio, and the gate's CPU
// time per MiB (this process holds the gate and nothing else that works).
//   build/<you>/bench/desktop/bench_desktop_gate [MIB]

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "runners.hpp"
#include "support/tls_site.hpp"
#include "web_view/gate.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pelko_desktop::web_view;

// Measures what relaying a download through the gate costs in time and CPU. main forks a TLS
// server that learns its port from the kernel and reports it over a pipe, starts the gate in its
// own process, then runs curl twice, first straight and then through the gate's proxy address. CPU
// time is read just before and after the second run, so the difference belongs to the relayed
// download. The server is killed and reaped before the figures are printed.
[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "bench_desktop_gate: {}\n", what);
    std::exit(1);
}

// Serves `bytes` of zeros to each request over TLS until killed.
pid_t serve(std::size_t bytes, std::uint16_t& port) {
    int ready[2];
    if (::pipe(ready) != 0) {
        fail("no pipe");
    }
    // Forked before the gate starts, so the child carries none of its threads and the server's
    // encryption work stays out of this process's CPU time.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        pelko_test::hold_sigpipe();
        const auto certificate = pelko_test::self_signed();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, certificate.cert.get());
        SSL_CTX_use_PrivateKey(ctx, certificate.key.get());
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // Sent after listen, so once the parent has read the port a connection can already queue.
        const std::uint16_t p = ntohs(a.sin_port);
        (void)::write(ready[1], &p, sizeof p);
        std::string chunk(256 * 1024, '\0');
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, c);
            char request[4096];
            if (SSL_accept(ssl) == 1 && SSL_read(ssl, request, sizeof request) > 0) {
                const std::string head = fmt::format(
                    "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", bytes);
                SSL_write(ssl, head.data(), static_cast<int>(head.size()));
                for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
                    // The last piece may be shorter: 600 KiB goes out as 256, 256 and 88.
                    const auto n = std::min(chunk.size(), bytes - sent);
                    if (SSL_write(ssl, chunk.data(), static_cast<int>(n)) <= 0) {
                        break;
                    }
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(c);
        }
    }
    ::close(ready[1]);
    // The parent has closed its own write end, so a child that dies early gives an end of file
    // here and not an endless wait.
    if (::read(ready[0], &port, sizeof port) != sizeof port) {
        fail("the site did not start");
    }
    ::close(ready[0]);
    return pid;
}

double cpu_seconds() {
    // RUSAGE_SELF leaves out child processes, so neither curl nor the server is counted. User and
    // system time are added up.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double download(const std::string& url, const std::optional<std::string>& proxy) {
    // The certificate is self-signed, so curl needs -k; the body is thrown away to keep the disk
    // out of the time.
    pelko_desktop::os_program::Run r{
        "/usr/bin/curl", {"-s", "-k", "-o", "/dev/null"}, std::chrono::milliseconds(300000)};
    if (proxy) {
        r.arguments.push_back("-x");
        r.arguments.push_back(*proxy);
    }
    r.arguments.push_back(url);
    const auto start = Clock::now();
    if (!pelko_desktop::os_program::run(r)) {
        fail("curl failed");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    std::uint16_t port = 0;
    const pid_t site = serve(mib * 1024 * 1024, port);
    const std::string url = fmt::format("https://127.0.0.1:{}/", port);
    // No tab pins the site: the gate relays the engine's own TLS, as it
    // does for every origin no tab of the device judges.
    gate::Hooks hooks{
        [](const std::string&, const std::string&, std::uint16_t, bool) {
            return gate::Route::Pass;
        },
        [](const std::string&, const std::string&, std::uint16_t, const Fingerprint&,
           const std::function<bool()>&) { return gate::Verdict::Standard; },
        [](const std::string&, const std::string&, const std::string&) { return true; }};
    if (!gate::start(hooks)) {
        fail("the gate did not start");
    }
    const auto proxy = gate::proxy_for("bench");
    if (!proxy) {
        fail("no credential");
    }
    const std::string through = "socks5h://" + proxy->substr(9);

    const double straight = download(url, std::nullopt);
    const double cpu_before = cpu_seconds();
    const double gated = download(url, through);
    const double gate_cpu = cpu_seconds() - cpu_before;
    ::kill(site, SIGKILL);
    ::waitpid(site, nullptr, 0);

    fmt::print("download of {} MiB over https on loopback, one run each\n", mib);
    fmt::print("  straight       {:8.3f} s  {:8.1f} MiB/s\n", straight, mib / straight);
    fmt::print("  through gate   {:8.3f} s  {:8.1f} MiB/s\n", gated, mib / gated);
    // Straight time over gated time: 0.5 s against 1.0 s prints 0.50x, so higher is better.
    fmt::print("  ratio          {:8.2f}x (aim: at least 0.5x)\n", straight / gated);
    fmt::print("  gate CPU       {:8.3f} ms per MiB\n", gate_cpu * 1000 / mib);
    return 0;
}
