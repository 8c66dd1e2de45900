// The agents' push load on a running hub: enrolled devices (their tokens made
// from their numbers, as run-hub-http seeds their digests) push batches of 40
// series by 6 points at new instants, a fixed number in flight, over
// keep-alive connections from many loopback source addresses. Prints
// "batches/s p50_us p99_us stored" (stored: the pushes answered 204) and any
// failures with their counts. Not a test: bench/run-hub-http runs it.
//
//   pelko-bench-ingest HOST PORT DEVICES SECONDS [IN_FLIGHT] [ADDRESSES] [FIRST]
//
// The devices are numbers FIRST (1) to FIRST + DEVICES - 1, so that a second
// run on the same hub can push new instants of devices of its own.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent_core/wire.hpp"
#include "agent_core/wire/secrets.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The series of every batch, as an agent on a server with a few drives and
// links reports them.
constexpr std::array<std::pair<const char*, const char*>, 40> kSeries{{
    {"cpu_percent", ""},
    {"memory_percent", ""},
    {"memory_bytes", ""},
    {"uptime_seconds", ""},
    {"load_1", ""},
    {"load_5", ""},
    {"load_15", ""},
    {"disk_percent", "/"},
    {"disk_bytes", "/"},
    {"disk_percent", "/boot"},
    {"disk_bytes", "/boot"},
    {"disk_percent", "/home"},
    {"disk_bytes", "/home"},
    {"disk_percent", "/var"},
    {"disk_bytes", "/var"},
    {"disk_percent", "/srv"},
    {"disk_bytes", "/srv"},
    {"disk_percent", "/tmp"},
    {"disk_bytes", "/tmp"},
    {"disk_percent", "/opt"},
    {"disk_bytes", "/opt"},
    {"disk_percent", "/data"},
    {"disk_bytes", "/data"},
    {"network_in_bps", "eth0"},
    {"network_out_bps", "eth0"},
    {"network_in_bps", "eth1"},
    {"network_out_bps", "eth1"},
    {"network_in_bps", "eth2"},
    {"network_out_bps", "eth2"},
    {"network_in_bps", "wlan0"},
    {"network_out_bps", "wlan0"},
    {"network_in_bps", "tailscale0"},
    {"network_out_bps", "tailscale0"},
    {"network_in_bps", "docker0"},
    {"network_out_bps", "docker0"},
    {"network_in_bps", "br0"},
    {"network_out_bps", "br0"},
    {"disk_read_bps", "nvme0n1"},
    {"disk_write_bps", "nvme0n1"},
    {"disk_busy_percent", "nvme0n1"},
}};
constexpr int kPoints = 6;
constexpr std::chrono::seconds kGrid{10};
// The oldest instant the hub takes is an hour back; start a little after.
constexpr std::chrono::seconds kStartBack{3500};
constexpr std::chrono::seconds kAhead{60};
// A push that takes longer than this counts as failed.
constexpr std::chrono::seconds kPushLimit{30};

// Device n's id, as run-hub-http seeds it.
std::string device_id(int n) {
    return fmt::format("00000000-0000-4000-8000-{:012d}", n);
}

// Device n's token: 32 bytes, n big-endian; its digest is what the seed
// stores.
std::string token_of(int n) {
    std::array<std::uint8_t, agent_core::wire::AgentToken::random_bytes> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[bytes.size() - 1 - i] =
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
    }
    auto token = agent_core::wire::AgentToken::from_random(bytes);
    return std::string(token.text());
}

struct Device {
    std::string id;
    std::string authorization;
    std::chrono::sys_seconds next;  // the first instant of its next batch
};

struct Shared {
    std::vector<Device> devices;
    std::size_t turn = 0;  // the device of the next push, round the list
    Clock::time_point until;
    std::vector<std::int64_t> latencies;  // microseconds of each answered push
    std::map<std::string, std::uint64_t> failures;
    std::mt19937 random{42};
    bool ran_out = false;
};

std::string batch_of(Shared& s, Device& d) {
    std::uniform_real_distribution<double> percent(0, 100);
    std::string body = R"({"device":")" + d.id + R"(","series":[)";
    for (std::size_t i = 0; i < kSeries.size(); ++i) {
        body += i == 0 ? "" : ",";
        const std::string_view label = kSeries[i].second;
        body += label.empty()
                    ? fmt::format(R"({{"kind":"{}"}})", kSeries[i].first)
                    : fmt::format(R"({{"kind":"{}","label":"{}"}})", kSeries[i].first, label);
    }
    body += R"(],"points":[)";
    for (int p = 0; p < kPoints; ++p) {
        body += p == 0 ? R"({"at":")" : R"(,{"at":")";
        body += agent_core::wire::times::serialize(d.next + p * kGrid);
        body += R"(","mean":[)";
        for (std::size_t i = 0; i < kSeries.size(); ++i) {
            body += fmt::format("{}{:.2f}", i == 0 ? "" : ",", percent(s.random));
        }
        body += "]}";
    }
    body += "]}";
    d.next += kPoints * kGrid;
    return body;
}

asio::awaitable<void> pusher(std::shared_ptr<Shared> s, tcp::endpoint hub,
                             std::vector<asio::ip::address> from) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<beast::tcp_stream>> streams;
    for (const auto& address : from) {
        auto stream = std::make_unique<beast::tcp_stream>(ex);
        beast::error_code ec;
        stream->socket().open(tcp::v4(), ec);
        stream->socket().bind(tcp::endpoint(address, 0), ec);
        if (!ec) {
            stream->socket().connect(hub, ec);
        }
        if (ec) {
            ++s->failures["connect: " + ec.message()];
            co_return;
        }
        streams.push_back(std::move(stream));
    }
    beast::flat_buffer buffer;
    for (std::size_t round = 0; Clock::now() < s->until; ++round) {
        Device& d = s->devices[s->turn++ % s->devices.size()];
        // The hub takes instants up to a minute ahead: past that the devices
        // have no new ones left, and the run ends.
        if (d.next + (kPoints - 1) * kGrid > std::chrono::system_clock::now() + kAhead) {
            s->until = Clock::now();
            s->ran_out = true;
            break;
        }
        bh::request<bh::string_body> req{bh::verb::post, "/agent/v1/push", 11};
        req.set(bh::field::host, "127.0.0.1");
        req.set(bh::field::content_type, "application/json");
        req.set(bh::field::authorization, d.authorization);
        req.body() = batch_of(*s, d);
        req.prepare_payload();
        auto& stream = *streams[round % streams.size()];
        stream.expires_after(kPushLimit);
        const auto start = Clock::now();
        beast::error_code ec;
        co_await bh::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
        bh::response<bh::string_body> res;
        if (!ec) {
            co_await bh::async_read(stream, buffer, res,
                                    asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            ++s->failures["transport: " + ec.message()];
            co_return;
        }
        if (res.result_int() != 204) {
            ++s->failures[fmt::format("{} {}", res.result_int(), res.body())];
            continue;
        }
        s->latencies.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: pelko-bench-ingest HOST PORT DEVICES SECONDS [IN_FLIGHT] [ADDRESSES] "
                     "[FIRST]\n");
        return 2;
    }
    const auto hub = tcp::endpoint(asio::ip::make_address(argv[1]),
                                   static_cast<unsigned short>(std::atoi(argv[2])));
    const int devices = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    const int in_flight = argc > 5 ? std::atoi(argv[5]) : 16;
    const int addresses = argc > 6 ? std::atoi(argv[6]) : 32;
    const int first_device = argc > 7 ? std::atoi(argv[7]) : 1;

    auto shared = std::make_shared<Shared>();
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto first = now - kStartBack - (now - kStartBack).time_since_epoch() % kGrid;
    for (int n = first_device; n < first_device + devices; ++n) {
        shared->devices.push_back(Device{device_id(n), "Bearer " + token_of(n), first});
    }
    // All of a single thread's pushes: the load tool must not be what limits.
    asio::io_context io(1);
    shared->until = Clock::now() + std::chrono::seconds(seconds);
    for (int w = 0; w < in_flight; ++w) {
        // Each pusher alternates between connections from addresses of its
        // own, so that no address has more than one push waiting for
        // admission.
        std::vector<asio::ip::address> from;
        for (int a = w; a < addresses; a += in_flight) {
            from.push_back(
                asio::ip::make_address(fmt::format("127.0.{}.{}", 1 + a / 250, 1 + a % 250)));
        }
        if (from.empty()) {
            from.push_back(asio::ip::make_address("127.0.0.1"));
        }
        asio::co_spawn(io, pusher(shared, hub, std::move(from)), asio::detached);
    }
    const auto started = Clock::now();
    io.run();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();

    auto& l = shared->latencies;
    std::sort(l.begin(), l.end());
    const auto at = [&](double q) {
        return l.empty() ? 0 : l[static_cast<std::size_t>(q * (l.size() - 1))];
    };
    std::string failed = shared->ran_out ? " | the devices ran out of new instants" : "";
    for (const auto& [what, count] : shared->failures) {
        failed += fmt::format(" | {} x {}", count, what);
    }
    std::printf("%.0f %lld %lld %zu%s\n", static_cast<double>(l.size()) / took,
                static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)), l.size(),
                failed.c_str());
    return shared->failures.empty() ? 0 : 1;
}
