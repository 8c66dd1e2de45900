// bench_builder [MIB]: the release builder's three heavy paths, each beside
// its peer in the same run: builder_release_files of an AppImage of MIB MiB
// (512 unless told) against `openssl dgst -sha256` of it (the fastest
// SHA-256 at hand: OpenSSL uses the processor's SHA instructions); the upload of it
// (hashed on the way) to a local HTTPS server (Python's, discarding the body)
// against openssl dgst -sha256 then curl -T with the same headers, with the
// builder's peak resident memory; 2,000,000 80-byte lines through
// Claim::run against wc -l.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "builder/artifact.hpp"
#include "builder/child.hpp"
#include "builder/upload.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace pelko_desktop::builder;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Clock is steady_clock, so an adjustment of the system time during a run cannot bend a
// measurement.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status, in KiB.
unsigned long long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) {
            // field has to include the colon. stoull skips the blanks after it and stops at the
            // unit, so "VmRSS:    2048 kB" gives 2048. A field that no line starts with gives 0.
            return std::stoull(line.substr(std::strlen(field)));
        }
    }
    return 0;
}

// The time includes starting the shell. A command that exits nonzero ends the whole benchmark, so
// no ratio is worked out from work that was not done.
double timed_shell(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_builder: %s failed\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

// Takes the directory of the certificate and the port as arguments. The body is read to its end
// before the 204 goes out, so an upload's time covers the whole transfer. Only PUT has a handler;
// a GET is answered with an error status, which is enough to show that the server is up.
constexpr const char* server_script = R"(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_PUT(self):
        left = int(self.headers.get('content-length', '0'))
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            left -= len(piece)
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[2])), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1] + '/server.pem', sys.argv[1] + '/server.key')
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    char pattern[] = "/tmp/pelko-bench-builder-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so pattern has to be a writable array and not
    // a literal.
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path clone = dir / "builds" / "pelko";
    const auto updater = artifact::updater_file(clone, false, "1.4.2");
    fs::create_directories(updater.parent_path());
    {
        // The inner scope closes the stream, which flushes the last bytes before the file is
        // opened again for hashing.
        std::ofstream out(updater, std::ios::binary);
        std::string block(1 << 20, '\0');
        // Fills the block with varied bytes instead of zeros: byte 0 is 0, byte 1 is 2654435761 >>
        // 13 = 324027, cut to its low 8 bits, 187.
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        for (std::uint64_t m = 0; m < mib; ++m) {
            // Makes neighbouring blocks differ. The value wraps at 256, so blocks 0 and 256 are
            // alike.
            block[0] = static_cast<char>(m);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    auto file = artifact::open_own(clone, updater);
    // The digest is worked out here, ahead of any clock. canonical needs the file to exist, so
    // this must follow the writing.
    Bundle bundle{std::string(40, 'a'), "1.4.2", fs::canonical(updater),
                  upload::sha256_of(std::move(*file)).value(), false};
    std::printf("AppImage of %llu MiB; load: ", static_cast<unsigned long long>(mib));
    // cut writes to the same stdout from another process; without the flush its output could come
    // before this text.
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");

    // 1. The listing against openssl (the file is in the page cache for both).
    const std::string dgst = "openssl dgst -sha256 " + updater.string() + " >/dev/null";
    // The time of this first run is dropped: it reads the file once, so that neither measured side
    // pays for the disk.
    timed_shell(dgst);
    auto start = Clock::now();
    auto listed = upload::release_files(clone, bundle);
    const double listing = seconds_since(start);
    if (!listed) {
        std::fprintf(stderr, "bench_builder: the listing failed\n");
        return 1;
    }
    const double sha = timed_shell(dgst);
    std::printf("release files %.3f s, openssl dgst -sha256 %.3f s: %.2fx (goal <= 1.15x)\n",
                listing, sha, listing / sha);

    // 2. The upload against openssl, then curl -T.
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    // The certificate signs itself, so server.pem serves both as the server's certificate and as
    // the authority its clients trust. They connect by address, hence the IP entry in
    // subjectAltName; -nodes leaves the key without a passphrase, so the server starts unattended.
    timed_shell(
        "cd " + dir.string() +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.pem 2>/dev/null");
    // The temporary stream closes at the end of this statement, so the script is complete before
    // Python reads it.
    std::ofstream(dir / "server.py") << server_script;
    // The & lets system return while the server runs on, and $! saves its process id for the kill
    // further down.
    const std::string server = "/usr/bin/python3 " + (dir / "server.py").string() + " " +
                               dir.string() + " " + std::to_string(port) + " & echo $! > " +
                               (dir / "server.pid").string();
    std::system(server.c_str());
    // Tries up to 100 times, 0.1 s apart. Without -f curl accepts any HTTP answer, error statuses
    // included, and the last true keeps the loop's status at 0.
    timed_shell("for i in $(seq 100); do curl -s -o /dev/null --cacert " +
                (dir / "server.pem").string() + " https://127.0.0.1:" + std::to_string(port) +
                "/ && break; sleep 0.1; done; true");
    ::setenv("SSL_CERT_FILE", (dir / "server.pem").c_str(), 1);
    const std::string key = "linux-x86_64/1.4.2/Pelko_1.4.2_amd64.AppImage";
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/r/" + key;
    // MiB to bytes: 512 << 20 is 536870912.
    const std::string size = std::to_string(mib << 20);
    runtime::Runtime rt(runtime::RuntimeOptions{.workers = 2});
    // Writing 5 resets the kernel's peak, VmHWM, to the present resident size. Otherwise the peak
    // could stem from the listing above and not from the upload.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto resident = status_kib("VmRSS:");
    // The clock starts before the body is made and the request checked, so their cost counts as
    // part of the upload.
    start = Clock::now();
    auto body = upload::file_body(clone, bundle, "Pelko_1.4.2_amd64.AppImage");
    auto put = upload::checked({"Pelko_1.4.2_amd64.AppImage",
                                url,
                                {{"content-type", "application/vnd.appimage"},
                                 {"cache-control", "no-cache"},
                                 {"content-length", size}}},
                               body->size, key);
    auto sent = rt.block_on(upload::send(std::move(*put), std::move(*body)));
    const double upload_time = seconds_since(start);
    const auto peak = status_kib("VmHWM:");
    if (!sent) {
        std::fprintf(stderr, "bench_builder: the upload failed\n");
    }
    const std::string curl_put = "curl -s -f -o /dev/null --cacert " +
                                 (dir / "server.pem").string() +
                                 " -H 'content-type: application/vnd.appimage' -H "
                                 "'cache-control: no-cache' -T " +
                                 updater.string() + " " + url;
    // The peer reads the file twice, once to hash and once to send, and both are in this time;
    // curl_only shows the transfer by itself.
    const double curl = timed_shell(dgst + " && " + curl_put);
    const double curl_only = timed_shell(curl_put);
    // The min keeps the unsigned subtraction from wrapping: a peak of 9000 KiB over a start of
    // 10000 prints 0, not a huge number.
    std::printf(
        "upload %.3f s (peak resident +%llu KiB), openssl dgst then curl -T %.3f s: %.2fx (goal "
        "<= 1.3x); curl -T alone %.3f s: %.2fx\n",
        upload_time, peak - std::min(peak, resident), curl, upload_time / curl, curl_only,
        upload_time / curl_only);
    std::system(("kill $(cat " + (dir / "server.pid").string() + ")").c_str());

    // 3. Lines through a step against wc -l.
    const std::string line(79, 'x');
    // 79 characters and the newline make 80 bytes a line, 160 MB in all. Both sides run this same
    // producer, so its cost weighs on each.
    const std::string producer = "yes " + line + " | head -n 2000000";
    Running running;
    std::atomic<std::uint64_t> count{0};
    // Relaxed order is enough, as the count guards no other data and is read after block_on has
    // returned.
    auto claim = running.claim(std::make_shared<const std::function<void(std::string)>>(
        [&count](std::string) { count.fetch_add(1, std::memory_order_relaxed); }));
    start = Clock::now();
    auto step = claim->run({{"-c", producer}, "/", {}, false, plan::Program::Shell}, "/bin/sh", {});
    auto ran = rt.block_on(std::move(step));
    const double lines = seconds_since(start);
    const double wc = timed_shell(producer + " | wc -l >/dev/null");
    // Both sides handle the same lines, so the ratio of rates is the inverse ratio of times: wc at
    // 0.5 s and run at 1.0 s give 0.5x.
    std::printf(
        "2,000,000 lines: Claim::run %.3f s (%llu lines%s), wc -l %.3f s: %.2fx the rate of wc "
        "(goal >= 0.5x)\n",
        lines, static_cast<unsigned long long>(count.load()), ran ? "" : ", failed", wc,
        wc / lines);
    fs::remove_all(dir);
    return 0;
}
