// The relay to the other gateway: the hub's instructions decoded and encoded
// again one by one (and wiped), the other gateway's bytes passed unchanged.

#include "session/other_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "fair.hpp"
#include "handshake/handshake.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"
#include "secret.hpp"
#include "session/opening.hpp"

namespace gateway::session {

using boost::system::error_code;
using guac_protocol::Instruction;

namespace {

asio::awaitable<std::optional<tcp::socket>> connect_any(std::string address, Duration limit) {
    // "host:port", the host possibly an IPv6 address in brackets.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        co_return std::nullopt;
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto resolving =
        [](tcp::resolver* r, std::string h,
           std::string p) -> asio::awaitable<std::optional<tcp::resolver::results_type>> {
        auto [ec, results] = co_await r->async_resolve(h, p, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return std::nullopt;
        }
        co_return results;
    }(&resolver, host, port);
    const auto started = std::chrono::steady_clock::now();
    auto resolved = co_await runtime::timeout(limit, std::move(resolving));
    if (!resolved || !*resolved) {
        co_return std::nullopt;
    }
    for (const auto& entry : **resolved) {
        const auto left = limit - (std::chrono::steady_clock::now() - started);
        if (left <= Duration::zero()) {
            break;
        }
        auto s = co_await opening::connect_within(entry.endpoint(), left);
        if (s) {
            co_return s;
        }
    }
    co_return std::nullopt;
}

struct OtherRead {
    error_code ec;
    std::size_t n = 0;
    bool done = false;
};

asio::awaitable<void> read_other(tcp::socket* other, std::vector<std::uint8_t>* buffer,
                                 OtherRead* out) {
    auto [ec, n] =
        co_await other->async_read_some(asio::buffer(*buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
        throw boost::system::system_error(ec);
    }
    *out = OtherRead{ec, n, true};
}

}  // namespace

asio::awaitable<Ended> other_gateway(Hub& hub, Instruction select, Settings settings) {
    if (!settings.other_gateway) {
        auto e = co_await opening::refuse(hub, 256, Ended::HandshakeFailed);
        co_return e;
    }
    auto connected = co_await connect_any(*settings.other_gateway, settings.connect_limit);
    if (!connected) {
        auto e = co_await opening::refuse(hub, 519, Ended::HandshakeFailed);
        co_return e;
    }
    tcp::socket other = std::move(*connected);
    {
        std::string wire = guac_protocol::encode(select);
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
        auto ec = co_await hub::write_unless_stalled(other, bytes, settings.stall_limit);
        wipe(wire);
        if (ec) {
            co_return Ended::OtherGateway;
        }
    }
    std::vector<std::uint8_t> buffer(relay_read_bytes, 0);
    OtherRead read;
    for (;;) {
        // The other gateway's read is started afresh each turn; when it is
        // the one cancelled no bytes were taken.
        if (!hub.ready() && !read.done) {
            auto hub_wait = hub.wait();
            auto other_wait = read_other(&other, &buffer, &read);
            co_await runtime::race(std::move(hub_wait), std::move(other_wait));
        }
        if (read.done && (!hub.ready() || coin())) {
            read.done = false;
            if (read.ec || read.n == 0) {
                co_return Ended::OtherGateway;
            }
            auto ec = co_await hub.send_wire(std::span<const std::uint8_t>(buffer.data(), read.n));
            if (ec) {
                co_return Ended::OtherGateway;
            }
            continue;
        }
        auto in = co_await hub.next();
        if (!in) {
            co_return Ended::HubClosed;
        }
        std::string wire = guac_protocol::encode(*in);
        in->wipe_args();
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
        auto ec = co_await hub::write_unless_stalled(other, bytes, settings.stall_limit);
        wipe(wire);
        if (ec) {
            co_return Ended::OtherGateway;
        }
    }
}

}  // namespace gateway::session
