#pragma once

// The hub's health probe (`pelko-hub health`): connect to the hub's own
// listen address, with TLS trust exactly the certificate the hub is configured
// to serve, ask `GET /health` and expect "ok", all within 5 seconds.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/access/listen/certificate.hpp"
#include "fleet/access/listen/reload.hpp"

namespace hub::fleet::access::listen::health {

namespace asio = boost::asio;

// The bound on the whole probe.
inline constexpr std::chrono::seconds probe_limit{5};
// At most this much of the answer is read.
inline constexpr std::size_t answer_limit = 4096;

struct HealthError {
    enum class Kind { Certificate, Timeout, Unreachable, Handshake, NotOk, Settings };
    Kind kind;
    std::string detail{};  // the certificate fault's text, or the I/O kind
};

std::string to_string(const HealthError& error);

// The answer is "HTTP/1.1 200 " with the body "ok" (ASCII white space around
// it allowed); headers are not interpreted.
bool healthy(std::string_view answer);

// The probe, without its time bound.
asio::awaitable<std::expected<void, HealthError>> ask(std::optional<certificate::TlsFiles> files,
                                                      asio::ip::tcp::endpoint address,
                                                      reload::Workers workers);

// The probe under `probe_limit`; what the `health` command runs.
asio::awaitable<std::expected<void, HealthError>> check_health(
    asio::ip::tcp::endpoint address, std::optional<certificate::TlsFiles> files,
    reload::Workers workers, std::chrono::steady_clock::duration limit = probe_limit);

}  // namespace hub::fleet::access::listen::health
