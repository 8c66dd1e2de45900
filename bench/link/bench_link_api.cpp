// `linkDevices` with 1,000 permitted devices through the hub's API (its
// routes, schema and control client in process, a login token looked up in
// PostgreSQL for every request) beside `pelko-link ctl devices.list` on the
// same agent, each per call, with the agent's own answer on a bare socket
// and the control socket's ownership check alone, by hand, on the cluster
// that scripts/test-db runs:
//   scripts/test-db run build/<you>/bench/link/bench_link_api [CALLS]

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fleet/link/owned.hpp"
#include "support/graphql_hub.hpp"
#include "support/program.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sent as one permit request each, and the size that the first `ctl` run and the untimed API query
// must both report before their timings count.
constexpr int kDevices = 1000;
constexpr int kChecks = 20'000;
constexpr auto kStart = 30s;
constexpr auto kCtl = 35s;

// Ends the process with status 1 from any depth, the API coroutine included, so callers carry on
// after an `if` without an error path of their own.
[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "bench_link_api: {}\n", what);
    std::exit(1);
}

// The shell takes the word after its script as `$0` and the rest as `$@`, so arguments reach the
// program unsplit. `exec` replaces the shell, so a later SIGTERM hits the program itself, and
// `2>&1` puts its log lines on the stream where `wait_for_line` can look for them.
void start(std::optional<hub::test_support::Running>& into, const std::string& program,
           std::vector<std::string> args) {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", program};
    shell.insert(shell.end(), args.begin(), args.end());
    into.emplace("/bin/sh", shell, std::vector<std::string>{"PATH=/usr/bin:/bin"});
}

// The caller owns the returned descriptor and closes it. Copying one byte less than `sun_path`
// holds, into a zeroed struct, keeps the path terminated.
int connected(const fs::path& control) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, control.c_str(), sizeof to.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        fail("cannot connect to the control socket");
    }
    return fd;
}

// Writes one request line and reads its reply line.
std::string asked(int fd, const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fail("cannot write a request");
    }
    std::string reply;
    // One read may bring only part of a long device list, so pieces are joined until the last byte
    // is a newline. This relies on one request being outstanding at a time: a second reply would
    // be joined to the first.
    while (!reply.ends_with('\n')) {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero means the peer closed and a negative count means an error; both end the run, since
        // no full reply can follow.
        if (n <= 0) {
            fail("the agent closed the connection");
        }
        reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply;
}

// Permits the devices over one connection: one request line each.
void permit(const fs::path& control) {
    const int fd = connected(control);
    for (int i = 0; i < kDevices; ++i) {
        // Keys count from 1 and names from 0: the first device is key ...0001 with name
        // device-0000, the last (i = 999) is key ...03e8 with name device-0999. No key or name
        // repeats, so the list grows by one each time.
        const std::string reply = asked(
            fd, fmt::format("{{\"args\":{{\"key\":\"nodekey:{:064x}\",\"name\":\"device-{:04}\"}},"
                            "\"verb\":\"devices.permit\"}}\n",
                            i + 1, i));
        if (!reply.starts_with("{\"ok\":true")) {
            fail("a permit was refused: " + reply);
        }
    }
    ::close(fd);
}

double per_call_ms(Clock::duration d, int calls) {
    return std::chrono::duration<double, std::milli>(d).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
    // `atoi` gives 0 for text that is no number, so this refuses that too and keeps `per_call_ms`
    // from dividing by zero.
    if (calls <= 0) {
        fail("usage: bench_link_api [CALLS]");
    }
    std::string tmpl = "/tmp/bench-link-api-XXXXXX";
    // `mkdtemp` writes the chosen name over the X's in `tmpl`, so `folder` may be built from it
    // only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        fail("cannot make a folder");
    }
    const fs::path folder = tmpl;
    const fs::path state = folder / "state";
    fs::create_directory(state);
    fs::permissions(state, fs::perms::owner_all);

    std::optional<hub::test_support::Running> relay;
    // Port 0 lets the system pick a free port, so the real address is known only from the relay's
    // own line.
    start(relay, PELKO_LINK_RELAY_BINARY, {"-listen", "127.0.0.1:0"});
    const auto listening = relay->wait_for_line(
        [](const std::string& l) { return l.starts_with("pelko-link-relay: listening on "); },
        kStart);
    if (!listening) {
        fail("the relay did not start");
    }
    const std::string relay_at =
        listening->substr(std::string_view("pelko-link-relay: listening on ").size());
    std::optional<hub::test_support::Running> agent;
    start(agent, PELKO_LINK_BINARY,
          {"hub", "-state", state.native(), "-target", (folder / "hub.sock").native(), "-relay",
           relay_at});
    // The control socket is first used after this line appears, so `permit` does not race the
    // agent's start.
    if (!agent->wait_for_line(
            [](const std::string& l) {
                return l.find("msg=\"the hub link is ready\"") != std::string::npos;
            },
            kStart)) {
        fail("the agent did not start");
    }
    permit(state / "control.sock");

    // `pelko-link ctl devices.list`, one process a call.
    const std::vector<std::string> ctl = {"ctl", "-state", state.native(), "devices.list"};
    // An untimed run proves that the output holds all 1,000 devices. The timed loop then checks
    // only the exit status, which keeps JSON parsing out of the figure.
    const auto first = hub::test_support::run_program(PELKO_LINK_BINARY, ctl, {}, kCtl);
    if (first.status != 0 || boost::json::parse(first.out).as_array().size() != kDevices) {
        fail("ctl devices.list: " + first.err);
    }
    const auto ctl_began = Clock::now();
    for (int i = 0; i < calls; ++i) {
        if (hub::test_support::run_program(PELKO_LINK_BINARY, ctl, {}, kCtl).status != 0) {
            fail("ctl devices.list failed");
        }
    }
    const double ctl_ms = per_call_ms(Clock::now() - ctl_began, calls);

    // The agent's answer alone: one connection and request line a call, as
    // the hub makes them, without the ownership check or the reading.
    const auto bare_began = Clock::now();
    // Connecting and closing are inside the timing on purpose of comparison: every call pays for
    // its own connection.
    for (int i = 0; i < calls; ++i) {
        const int fd = connected(state / "control.sock");
        asked(fd, "{\"verb\":\"devices.list\"}\n");
        ::close(fd);
    }
    const double bare_ms = per_call_ms(Clock::now() - bare_began, calls);

    // `linkDevices` through the hub's API.
    hub::test_support::GraphqlHub hub;
    hub.config.link_control = state / "control.sock";
    hub.add_operator();
    double api_ms = 0;
    const std::string query =
        "{ linkDevices { key fingerprint name address path relay expiresAt streams } }";
    hub.run([&]() -> asio::awaitable<void> {
        auto login = co_await hub.issue();
        const hub::test_support::Headers headers(login.bearer());
        // This untimed query settles the content once, so the loop below needs only the status.
        // `contains` comes before `at`, which would throw on an answer without `data`.
        auto warm = co_await hub.post(query, {}, headers);
        if (!warm.json.is_object() || !warm.json.as_object().contains("data") ||
            warm.json.at("data").at("linkDevices").as_array().size() != kDevices) {
            fail("linkDevices answered: " + warm.body.substr(0, 300));
        }
        const auto began = Clock::now();
        // Each request is awaited before the next is sent, so the figure is the latency of one
        // caller, not throughput under load.
        for (int i = 0; i < calls; ++i) {
            auto answer = co_await hub.post(query, {}, headers);
            if (answer.status != 200) {
                fail("linkDevices failed");
            }
        }
        api_ms = per_call_ms(Clock::now() - began, calls);
    });

    // The ownership check alone.
    const auto check_began = Clock::now();
    for (int i = 0; i < kChecks; ++i) {
        if (!hub::fleet::link::owned::check(state / "control.sock", ::geteuid())) {
            fail("the ownership check refused the socket");
        }
    }
    // Milliseconds times 1,000 gives microseconds: 200 ms over 20,000 checks is 0.01 ms, printed
    // as 10.0 us.
    const double check_us = per_call_ms(Clock::now() - check_began, kChecks) * 1000;

    fmt::print("{} permitted devices, {} calls each\n", kDevices, calls);
    fmt::print("linkDevices through the hub's API:     {:8.3f} ms a call\n", api_ms);
    fmt::print("pelko-link ctl devices.list:           {:8.3f} ms a call\n", ctl_ms);
    // Above 1 the API is slower than a `ctl` process: 3 ms against 12 ms prints 0.25x.
    fmt::print("ratio (hub / ctl):                     {:8.2f}x\n", api_ms / ctl_ms);
    fmt::print("the agent's answer alone (bare socket): {:8.3f} ms a call\n", bare_ms);
    fmt::print("owned::check alone:                    {:8.1f} us a call\n", check_us);

    // The agent goes first, while its relay is still up, and both are waited for before the folder
    // with the agent's state is removed.
    agent->signal(SIGTERM);
    agent->wait(10s);
    relay->signal(SIGTERM);
    relay->wait(10s);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
