// Keep-alive HTTP throughput of the hub's serving loop on loopback, measured
// by wrk against the same "ok" route and against nginx serving a fixed "ok"
// with the same number of worker threads; then 1023 idle connections held
// open while a new request is timed. Not a test: run it by hand.
//
//   pelko-bench-http [threads] [seconds]

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fleet/access/listen/listen.hpp"

// Starts the hub's serving loop inside this process on a port the kernel picks, runs wrk against
// it and then against a spawned nginx, and prints both rates with their ratio. It then fills the
// hub with idle keep-alive clients and times one fresh request, whose success alone decides the
// exit status. The helpers share no state and take just a port or a command; main owns the
// contexts, threads and child process. Shutdown runs in a fixed order: the serving coroutine ends
// while its contexts still run, and after that they are stopped and their threads joined.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace listen = hub::fleet::access::listen;
using tcp = asio::ip::tcp;

// Connections per wrk run: the per-address limit of the hub's slot pool.
constexpr int wrk_connections = 64;
// Idle connections held in the second part: one below the pool's total, so
// that the new request has its slot.
constexpr int idle_connections = 1023;

// Reads the command's standard output to its end. A failed popen gives an empty string and the
// exit status is dropped, so the caller has to judge by the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    if (p != nullptr) {
        ::pclose(p);
    }
    return out;
}

double wrk_rate(unsigned short port, int threads, int seconds) {
    // popen captures standard output alone; 2>&1 brings wrk's error messages into the text printed
    // below when no rate is found.
    const auto out = run(fmt::format("wrk -t{} -c{} -d{}s http://127.0.0.1:{}/health 2>&1", threads,
                                     wrk_connections, seconds, port));
    const auto at = out.find("Requests/sec:");
    if (at == std::string::npos) {
        std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
        return 0;
    }
    // 13 is the length of "Requests/sec:". stod skips the blanks after it and stops at the line
    // end, so "Requests/sec:  51234.56" gives 51234.56.
    return std::stod(out.substr(at + 13));
}

// A readiness probe: the connect succeeds once something listens on the port, and no request is
// sent.
bool answers(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Binding to port 0 makes the kernel choose a free port; the acceptor closes on return, so that
// nginx can bind the same number.
unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// A blocking request on a fresh connection, timed.
std::pair<bool, double> timed_request(unsigned short port) {
    const auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the read loop below.
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req), ec);
    std::string got;
    char buf[1024];
    for (;;) {
        // An error, end of stream included, gives n = 0, so the append adds nothing. After a
        // failed connect the loop ends here too, with got empty.
        const auto n = s.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) {
            break;
        }
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // The blank line that ends the headers must be followed by exactly "ok"; the status code is
    // not looked at.
    return {got.ends_with("\r\n\r\nok"), ms};
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::stoi(argv[1]) : 4;
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
    // Client and server ends live in this one process, so 1023 idle connections take 2046
    // descriptors.
    rlimit files{8192, 8192};
    ::setrlimit(RLIMIT_NOFILE, &files);

    // The hub's serving loop with a trivial router: the accept loop on one
    // context, the connections spread over `threads` single-threaded ones.
    asio::io_context io(1);
    // Without this guard io.run() would return at once, as its thread starts before any coroutine
    // is spawned.
    auto work = asio::make_work_guard(io);
    asio::thread_pool workers(1);
    std::vector<std::unique_ptr<asio::io_context>> lanes;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> lane_work;
    std::vector<asio::any_io_executor> lane_executors;
    std::vector<std::thread> pool;
    pool.emplace_back([&io] { io.run(); });
    for (int i = 0; i < threads; ++i) {
        lanes.push_back(std::make_unique<asio::io_context>(1));
        lane_work.push_back(asio::make_work_guard(*lanes.back()));
        lane_executors.push_back(lanes.back()->get_executor());
        // The raw pointer is captured by value: lanes may reallocate as it grows, but each context
        // stays at its heap address.
        pool.emplace_back([lane = lanes.back().get()] { lane->run(); });
    }
    listen::ListenSetup setup{
        [] { return std::chrono::system_clock::now(); }, workers.get_executor(), {}};
    auto listening =
        asio::co_spawn(io,
                       listen::listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                      std::nullopt, setup),
                       asio::use_future)
            .get();
    if (!listening) {
        std::fprintf(stderr, "%s\n", listen::to_string(listening.error()).c_str());
        return 1;
    }
    // Read before the listener is moved into the entrance below.
    const auto hub_port = listening->local_addr()->port();
    auto entrance = std::make_shared<listen::Entrance>(
        listen::Entrance{std::move(*listening), nullptr, listen::Gate{}});
    // An expiry at the end of time means that the timer ends by cancel alone; it serves as the
    // stop signal.
    auto stop =
        std::make_shared<asio::steady_timer>(io, std::chrono::steady_clock::time_point::max());
    hub::http::Respond router = [](hub::http::Exchange&) -> asio::awaitable<hub::http::Response> {
        hub::http::Response r{boost::beast::http::status::ok, 11};
        r.set(boost::beast::http::field::content_type, "text/plain");
        r.body() = "ok";
        co_return r;
    };
    auto served = asio::co_spawn(
        io,
        [entrance, stop, router, lane_executors]() -> asio::awaitable<void> {
            // as_tuple returns the cancellation as a value instead of throwing it, so this
            // coroutine finishes normally when the timer is cancelled.
            const std::function<asio::awaitable<void>()> until = [stop]() -> asio::awaitable<void> {
                co_await stop->async_wait(asio::as_tuple(asio::use_awaitable));
            };
            co_await entrance->serve_until(router, until, std::chrono::seconds(1), {},
                                           listen::serving_limits, lane_executors);
        },
        asio::use_future);

    // nginx with the same number of workers, serving a fixed "ok".
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("pelko-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto nginx_port = free_port();
    const auto conf = (dir / "nginx.conf").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx starts. Doubled braces are fmt's escape for single ones. "daemon off" keeps nginx as
    // the direct child, so the spawned pid is the one to signal and wait for.
    std::ofstream(conf) << fmt::format(
        "daemon off;\nworker_processes {};\npid {}/nginx.pid;\nerror_log stderr error;\n"
        "events {{ worker_connections 4096; }}\n"
        "http {{ access_log off; client_body_temp_path {}; proxy_temp_path {};\n"
        "  fastcgi_temp_path {}; uwsgi_temp_path {}; scgi_temp_path {};\n"
        "  server {{ listen 127.0.0.1:{}; location / {{ default_type text/plain; return 200 "
        "\"ok\"; }} }} }}\n",
        threads, dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), dir.string(),
        nginx_port);
    const std::string prefix = dir.string() + "/";
    const char* nargv[] = {"nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
    pid_t nginx = 0;
    if (::posix_spawnp(&nginx, "nginx", nullptr, nullptr, const_cast<char**>(nargv), environ) !=
        0) {
        std::fprintf(stderr, "cannot start nginx\n");
        return 1;
    }
    // Sleeps for at most 200 x 10 ms = 2 s, then goes on whether or not nginx answers.
    for (int i = 0; i < 200 && !answers(nginx_port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // nginx starting up
    }

    // Half the serving threads, but at least one: 5 gives 2, and 1 gives 1 instead of 0.
    const int wrk_threads = std::max(1, threads / 2);
    const double hub_rate = wrk_rate(hub_port, wrk_threads, seconds);
    const double nginx_rate = wrk_rate(nginx_port, wrk_threads, seconds);
    std::printf("serving threads %d, wrk -t%d -c%d -d%ds, keep-alive\n", threads, wrk_threads,
                wrk_connections, seconds);
    std::printf("hub   %12.0f requests/s\n", hub_rate);
    std::printf("nginx %12.0f requests/s\n", nginx_rate);
    std::printf("ratio %12.2f (hub / nginx)\n", nginx_rate > 0 ? hub_rate / nginx_rate : 0.0);
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);

    // Idle connections from several loopback addresses (64 per address),
    // each having made one request so that it is a served keep-alive one.
    std::vector<std::unique_ptr<tcp::socket>> idle;
    // Never run: the client sockets use blocking calls only.
    asio::io_context client_io;
    int held = 0;
    for (int i = 0; held < idle_connections; ++i) {
        auto s = std::make_unique<tcp::socket>(client_io);
        boost::system::error_code ec;
        s->open(tcp::v4());
        s->bind({asio::ip::make_address(fmt::format("127.0.1.{}", 1 + i / 64)), 0}, ec);
        s->connect({asio::ip::make_address("127.0.0.1"), hub_port}, ec);
        if (ec) {
            std::fprintf(stderr, "idle connection %d: %s\n", held, ec.message().c_str());
            break;
        }
        const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        asio::write(*s, asio::buffer(req), ec);
        char buf[512];
        s->read_some(asio::buffer(buf), ec);
        if (ec) {
            std::fprintf(stderr, "idle connection %d not served: %s\n", held, ec.message().c_str());
            break;
        }
        // The socket must outlive the loop pass, as its destructor would close the connection.
        idle.push_back(std::move(s));
        ++held;
    }
    const auto [ok, ms] = timed_request(hub_port);
    std::printf("idle connections held %d; a new request %s in %.2f ms\n", held,
                ok ? "answered" : "NOT answered", ms);
    idle.clear();

    // Posted so that the cancel runs on the io thread, where the timer is being waited on; asio
    // timers may not be used from two threads at once.
    asio::post(io, [stop] { stop->cancel(); });
    // The serving coroutine needs io and the lanes to finish, so both keep running until this
    // returns.
    served.wait();
    work.reset();
    lane_work.clear();
    io.stop();
    for (auto& lane : lanes) {
        lane->stop();
    }
    // The threads use contexts owned by this function, so they must end before those are
    // destroyed.
    for (auto& t : pool) {
        t.join();
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
