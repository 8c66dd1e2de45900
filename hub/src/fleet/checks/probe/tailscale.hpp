#pragma once

// The mesh-VPN ping: the hub's own mesh node is asked, through the local
// proxy in front of its LocalAPI, to ping the target's VPN address, and the
// latency it reports is the response time.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "url/url.hpp"

namespace hub::fleet::checks::probe::tailscale {

// The proxy's reply is read no further than this; a reply of exactly this
// size is still read.
inline constexpr std::size_t reply_limit = 65536;

// The proxy's host and port as an http origin with nothing after it; none
// for a setting that is more than a host and port.
std::optional<url::Url> proxy_url(const std::string& localapi);

// Whether the address lies in the mesh's range, 100.64.0.0/10.
bool tailnet_address(const outcome::IpAddr& a);

// {"Err": ..., "LatencySeconds": ...}: the latency, or PingFailed when the
// node reports an error, ProxyReplyUnreadable for anything else.
std::expected<std::chrono::nanoseconds, outcome::Failure> read_reply(std::string_view body);

boost::asio::awaitable<outcome::ProbeResult> probe(std::string target, config::TailscalePing config,
                                                   ProbeEnv env);

}  // namespace hub::fleet::checks::probe::tailscale
