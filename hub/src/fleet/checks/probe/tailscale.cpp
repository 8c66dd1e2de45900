/*
 * Measures the latency to a mesh address by asking a local proxy to do the ping. The target is
 * resolved to an IPv4 address in the mesh range, the proxy setting is turned into a destination,
 * and one POST carries the address to the ping endpoint. The reply is accepted only with status
 * 200, within the size limit and in the expected JSON shape; each step that fails ends the probe
 * with its own reason.
 */
#include "fleet/checks/probe/tailscale.hpp"

#include <cmath>
#include <limits>

#include "fleet/checks/probe/http.hpp"
#include "fleet/checks/probe/resolve.hpp"
#include "json/read.hpp"
#include "outgoing/client.hpp"
#include "url/url.hpp"

namespace hub::fleet::checks::probe::tailscale {

namespace asio = boost::asio;
using outcome::Failure;
using outcome::ProbeResult;
using outcome::Reason;

namespace {

// Builds an ordinary failure first and then changes its kind, so the reason is kept while the
// result does not count as decided.
ProbeResult undecided(Reason r) {
    auto out = ProbeResult::failed(r);
    out.kind = outcome::ResultKind::Undecided;
    return out;
}

}  // namespace

std::optional<url::Url> proxy_url(const std::string& localapi) {
    // The setting is placed in a URL and parsed, and then only a bare host and port are let
    // through. "proxy:8080/x" fails on its path, and the last comparison turns down a setting
    // whose host text does not come back exactly as written.
    auto u = url::parse("http://" + localapi + "/");
    if (!u || !u->host || u->host->kind == url::HostKind::Empty || !u->username.empty() ||
        !u->password.empty() || u->pathname() != "/" || u->query || u->fragment ||
        u->host_text() != localapi) {
        return std::nullopt;
    }
    return std::move(*u);
}

bool tailnet_address(const outcome::IpAddr& a) {
    if (!a.is_v4()) {
        return false;
    }
    const auto b = a.to_v4().to_bytes();
    return b[0] == 100 && b[1] >= 64 && b[1] <= 127;
}

std::expected<std::chrono::nanoseconds, Failure> read_reply(std::string_view body) {
    const Failure unreadable(Reason::ProxyReplyUnreadable);
    auto document = json::parse(body);
    if (!document || document->if_object() == nullptr) {
        return std::unexpected(unreadable);
    }
    const auto& reply = *document->if_object();
    const json::Value* err = reply.find("Err");
    const json::Value* latency = reply.find("LatencySeconds");
    // A missing field and a null one are treated alike here; only a value of the wrong type makes
    // the reply unreadable.
    if (err != nullptr && !err->is_null() && err->if_string() == nullptr) {
        return std::unexpected(unreadable);
    }
    if (latency != nullptr && !latency->is_null() && latency->if_number() == nullptr) {
        return std::unexpected(unreadable);
    }
    // The error is looked at before the latency is required, so a reply with both is a failed
    // ping, and one with an error alone is not called unreadable. An empty error text counts as no
    // error.
    if (err != nullptr && err->if_string() != nullptr && !err->if_string()->empty()) {
        return std::unexpected(Failure(Reason::PingFailed));
    }
    if (latency == nullptr || latency->if_number() == nullptr) {
        return std::unexpected(unreadable);
    }
    const double seconds = latency->if_number()->to_double();
    // Rounding keeps a binary fraction from losing a nanosecond: 0.0123 seconds becomes
    // 12,300,000.
    const double nanos = std::round(seconds * 1e9);
    // The range must be checked before the cast, as converting a double that does not fit is
    // undefined. The largest 64-bit value rounds up to 2^63 as a double, so equality is refused
    // too.
    if (!std::isfinite(nanos) || nanos < 0 ||
        nanos >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(unreadable);
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

asio::awaitable<ProbeResult> probe(std::string target, config::TailscalePing config, ProbeEnv env) {
    if (!env.localapi) {
        co_return undecided(Reason::NeedsLocalApi);
    }
    // A target in the check's own config takes precedence over the one passed in.
    const std::string pinged = config.target ? *config.target : target;
    auto lookup = resolve::allowed_addresses(pinged, resolve::Family::V4, env);
    auto addresses = co_await std::move(lookup);
    if (!addresses) {
        // A name that does not resolve keeps its own failure; every other lookup failure is
        // reported as having no mesh address.
        if (addresses.error().reason() == Reason::Unresolved) {
            co_return ProbeResult::failed(addresses.error());
        }
        co_return ProbeResult::failed(Reason::NoTailnetAddress);
    }
    std::optional<outcome::IpAddr> address;
    // The first address in the range is used, and addresses outside it are passed over, so a name
    // may resolve to both kinds.
    for (const auto& a : *addresses) {
        if (tailnet_address(a)) {
            address = a;
            break;
        }
    }
    if (!address) {
        co_return ProbeResult::failed(Reason::NoTailnetAddress);
    }

    // The proxy is the hub's own: it is not judged by the address policy.
    auto proxy = proxy_url(*env.localapi);
    if (!proxy) {
        co_return ProbeResult::failed(Reason::BadConfig);
    }
    outgoing::Destination to;
    const std::uint16_t port = proxy->port.value_or(80);
    // A domain name is looked up and all its addresses are handed over with the same port; an
    // address literal needs no lookup.
    if (proxy->host->kind == url::HostKind::Domain) {
        auto found = co_await targets::lookup(proxy->host->name, {});
        if (!found || found->empty()) {
            co_return ProbeResult::failed(Reason::Request);
        }
        for (const auto& a : *found) {
            to.addresses.emplace_back(a, port);
        }
    } else {
        auto literal = scalars::parse_ip(proxy->hostname());
        if (!literal) {
            co_return ProbeResult::failed(Reason::BadConfig);
        }
        to.addresses.emplace_back(*literal, port);
    }
    outgoing::Request request;
    request.method = "POST";
    // The address is printed from its parsed form, so no text from the config reaches the query.
    request.target = "/localapi/v0/ping?ip=" + address->to_string() + "&type=disco";
    request.host = *env.localapi;
    request.body = std::string();

    auto exchange = outgoing::send(std::move(to), std::move(request));
    auto sent = co_await std::move(exchange);
    if (!sent) {
        co_return ProbeResult::failed(Reason::Request);
    }
    const unsigned status = sent->status();
    // A 403 gets its own reason, while any other status but 200 is reported by number.
    if (status == 403) {
        co_return ProbeResult::failed(Reason::ProxyRefused);
    }
    if (status != 200) {
        co_return ProbeResult::failed(Failure::status(static_cast<std::uint16_t>(status)));
    }
    auto reading = outgoing::read_capped(*sent, reply_limit);
    auto body = co_await std::move(reading);
    if (!body) {
        co_return ProbeResult::failed(Reason::Request);
    }
    // A longer reply was cut at the limit, so it is refused before the JSON reader sees a partial
    // document.
    if (body->more) {
        co_return ProbeResult::failed(Reason::ProxyReplyTooLong);
    }
    auto latency = read_reply(body->bytes);
    if (!latency) {
        co_return ProbeResult::failed(latency.error());
    }
    co_return ProbeResult::passed(*latency, *address);
}

}  // namespace hub::fleet::checks::probe::tailscale
