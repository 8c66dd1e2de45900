/*
 * Fetches the mesh node's status over plain HTTP through a local proxy. The proxy setting is
 * turned into checked addresses, the request goes to exactly those, and the capped body is handed
 * to the peers reader. One time limit spans the whole chain, from name lookup to the last byte.
 */
#include "fleet/vpn/localapi.hpp"

#include "fleet/checks/probe/tailscale.hpp"
#include "fleet/targets/targets.hpp"
#include "outgoing/client.hpp"
#include "runtime/time.hpp"
#include "scalars.hpp"

namespace hub::fleet::vpn::localapi {

namespace {

namespace asio = boost::asio;
using Read = std::expected<peers::Status, Error>;

std::unexpected<Error> failed(Error::Kind k) {
    return std::unexpected(Error::of(k));
}

const Network kContainerNetworks{IpAddr(asio::ip::make_address_v4("172.30.0.0")), 16};

// Where the proxy's name leads; every address must be one the hub may send
// the clear request to, or none is tried.
asio::awaitable<std::expected<outgoing::Destination, Error>> destination(std::string proxy) {
    auto origin = checks::probe::tailscale::proxy_url(proxy);
    if (!origin) {
        co_return failed(Error::Kind::Request);
    }
    // Without a port in the setting, HTTP's usual 80 is used.
    const std::uint16_t port = origin->port.value_or(80);
    std::vector<IpAddr> addresses;
    if (origin->host->kind == url::HostKind::Domain) {
        std::string name = origin->host->name;
        auto found = co_await targets::lookup(std::move(name), {});
        if (!found || found->empty()) {
            co_return failed(Error::Kind::Request);
        }
        addresses = std::move(*found);
    } else {
        auto literal = scalars::parse_ip(origin->hostname());
        if (!literal) {
            co_return failed(Error::Kind::Request);
        }
        addresses.push_back(*literal);
    }
    outgoing::Destination to;
    // The checked addresses themselves go into the destination, not the name, so the check holds
    // for what is handed to the sender. One address outside the allowed ranges fails the whole
    // read, even beside a loopback one.
    for (const IpAddr& a : addresses) {
        if (!proxy_address(a)) {
            co_return failed(Error::Kind::Request);
        }
        to.addresses.emplace_back(a, port);
    }
    co_return to;
}

asio::awaitable<Read> exchange(std::string proxy) {
    auto to = co_await destination(proxy);
    if (!to) {
        co_return std::unexpected(to.error());
    }
    outgoing::Request request;
    request.method = "GET";
    request.target = std::string(kTarget);
    request.host = proxy;
    auto sending = outgoing::send(std::move(*to), std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return failed(Error::Kind::Request);
    }
    const unsigned code = sent->status();
    // Has its own kind, so it must be tested before the general status case below.
    if (code == 403) {
        co_return failed(Error::Kind::Refused);
    }
    if (code != 200) {
        co_return std::unexpected(Error::of_status(static_cast<std::uint16_t>(code)));
    }
    auto reading = outgoing::read_capped(*sent, kBodyLimit);
    auto body = co_await std::move(reading);
    if (!body) {
        co_return failed(Error::Kind::Request);
    }
    // A body over the cap is refused rather than parsed, since a cut-off document would only look
    // unreadable.
    if (body->more) {
        co_return failed(Error::Kind::TooLong);
    }
    co_return peers::read_status(body->bytes);
}

}  // namespace

bool proxy_address(const IpAddr& a) {
    if (a.is_loopback()) {
        return true;
    }
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return proxy_address(IpAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6())));
    }
    return kContainerNetworks.contains(a);
}

asio::awaitable<Read> status(std::string proxy, std::chrono::steady_clock::duration limit) {
    auto done = co_await runtime::timeout(limit, exchange(std::move(proxy)));
    // Running out of time gives the same kind as a request that could not be sent.
    if (!done) {
        co_return failed(Error::Kind::Request);
    }
    co_return std::move(*done);
}

}  // namespace hub::fleet::vpn::localapi
