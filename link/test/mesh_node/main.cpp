// mesh_node: a mesh node for the tests that run the mesh across network
// namespaces.
//
//   mesh_node hub -relay HOST:PORT -target HOST:PORT [-direct HOST]
//     starts a hub on its relay that admits every key and forwards each
//     stream to mesh port 443 to the TCP target; prints "address TEXT" (the
//     hub's address, pre-shared key and all: this is a test tool) and
//     "direct HOST:PORT" (where its direct port listens), then a line
//     "path FINGERPRINT KIND RELAY" whenever a peer's path changes.
//   mesh_node device -address TEXT -listen HOST:PORT [-key PRIVATE-KEY]
//     joins that hub with a fresh key (or the given one) and carries each
//     connection to the listening port to mesh port 443 of the hub; prints
//     "listening PORT" and "ready", then "path KIND" whenever its path
//     changes.
//
// Lines go to standard output, flushed each; the mesh's own log lines go to
// standard error, each after the milliseconds since the start. The program
// runs until killed.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "mesh/node.hpp"
#include "tunnel/node.hpp"

namespace {

namespace asio = boost::asio;
namespace tunnel = pelko::link::tunnel;
namespace mesh = pelko::link::mesh;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr auto path_interval = std::chrono::milliseconds(250);
constexpr auto start_limit = std::chrono::seconds(30);
constexpr auto call_limit = std::chrono::seconds(10);
constexpr std::uint16_t forward_port = 443;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The mesh's log, for the test's output when a path does not come.
void debug(std::string_view line) {
    static const auto started = Clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::fprintf(stderr, "%lld %.*s\n", static_cast<long long>(ms), static_cast<int>(line.size()),
                 line.data());
}

std::map<std::string, std::string> flags(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 2; i + 1 < argc; i += 2) {
        out[argv[i]] = argv[i + 1];
    }
    return out;
}

tcp::endpoint endpoint_of(const std::string& text) {
    const auto colon = text.rfind(':');
    return tcp::endpoint(asio::ip::make_address(text.substr(0, colon)),
                         static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
}

asio::awaitable<void> forward(mesh::Stream stream, tcp::endpoint target) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(target, as_result);
    if (ec) {
        stream.close();
        co_return;
    }
    co_await mesh::copy(std::move(stream), std::move(socket));
}

asio::awaitable<void> run_hub(std::string relay, tcp::endpoint target, std::string direct) {
    tunnel::HubConfig c;
    c.key = tunnel::PrivateKey::generate();
    c.psk = tunnel::PresharedKey::generate();
    auto r = tunnel::own_relay(relay);
    if (!r) {
        say("error " + tunnel::display(r.error()));
        co_return;
    }
    c.relay = *r;
    c.admit = [](const tunnel::DeviceKey&) { return true; };
    c.direct_host = direct;
    c.debug = debug;
    c.warn = debug;
    auto hub = co_await tunnel::Hub::start(std::move(c), Clock::now() + start_limit);
    if (!hub) {
        say("error " + tunnel::display(hub.error()));
        co_return;
    }
    auto listener = (*hub)->listen(forward_port);
    if (!listener) {
        say("error no listener");
        co_return;
    }
    say("address " + (*hub)->address().reveal());
    say("direct " + (*hub)->listening());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<tunnel::Hub> hub) -> asio::awaitable<void> {
            std::map<tunnel::DeviceKey, std::string> shown;
            asio::steady_timer t(co_await asio::this_coro::executor);
            for (;;) {
                for (const auto& [k, p] : hub->paths()) {
                    const std::string line = fmt::format("path {} {} {}", k.fingerprint(),
                                                         tunnel::text(p.kind), p.relay);
                    if (shown[k] != line) {
                        shown[k] = line;
                        say(line);
                    }
                }
                t.expires_after(path_interval);
                co_await t.async_wait(as_result);
            }
        }(*hub),
        asio::detached);
    for (;;) {
        auto s = co_await listener->accept();
        if (!s) {
            co_return;
        }
        asio::co_spawn(ex, forward(std::move(*s), target), asio::detached);
    }
}

asio::awaitable<void> carry(std::shared_ptr<tunnel::Device> device, tcp::socket socket) {
    auto s = co_await device->dial(forward_port, call_limit);
    if (!s) {
        co_return;
    }
    co_await mesh::copy(std::move(*s), std::move(socket));
}

asio::awaitable<void> run_device(std::string address, tcp::endpoint listen, std::string key) {
    std::expected<tunnel::PrivateKey, tunnel::Error> own = tunnel::PrivateKey::generate();
    if (!key.empty()) {
        own = tunnel::PrivateKey::parse(key);
    }
    if (!own) {
        say("error " + tunnel::display(own.error()));
        co_return;
    }
    auto device = tunnel::Device::create(std::move(*own), address, debug);
    if (!device) {
        say("error " + tunnel::display(device.error()));
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, listen);
    say("listening " + std::to_string(acceptor.local_endpoint().port()));
    for (;;) {
        auto r = co_await (*device)->register_once(call_limit);
        if (r) {
            break;
        }
    }
    say("ready");
    asio::co_spawn(
        ex,
        [](std::shared_ptr<tunnel::Device> d) -> asio::awaitable<void> {
            std::string shown;
            asio::steady_timer t(co_await asio::this_coro::executor);
            for (;;) {
                auto p = co_await d->path(call_limit);
                const std::string line =
                    std::string("path ") +
                    std::string(tunnel::text(p ? p->kind : tunnel::PathKind::None));
                if (line != shown) {
                    shown = line;
                    say(line);
                }
                t.expires_after(path_interval);
                co_await t.async_wait(as_result);
            }
        }(*device),
        asio::detached);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_result);
        if (ec) {
            co_return;
        }
        asio::co_spawn(ex, carry(*device, std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: mesh_node hub|device FLAGS\n", stderr);
        return 2;
    }
    const std::string role = argv[1];
    auto f = flags(argc, argv);
    asio::io_context io(1);
    if (role == "hub" && f.contains("-relay") && f.contains("-target")) {
        asio::co_spawn(io,
                       run_hub(f["-relay"], endpoint_of(f["-target"]),
                               f.contains("-direct") ? f["-direct"] : "0.0.0.0"),
                       asio::detached);
    } else if (role == "device" && f.contains("-address") && f.contains("-listen")) {
        asio::co_spawn(io,
                       run_device(f["-address"], endpoint_of(f["-listen"]),
                                  f.contains("-key") ? f["-key"] : ""),
                       asio::detached);
    } else {
        std::fputs("usage: mesh_node hub|device FLAGS\n", stderr);
        return 2;
    }
    io.run();
    return 1;
}
