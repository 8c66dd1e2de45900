#pragma once

// The TCP connect probe, and the connect step the TLS probe shares: the
// permitted addresses of the target are tried in order until one accepts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"

namespace hub::fleet::checks::probe::tcp {

struct Connected {
    boost::asio::ip::tcp::socket socket;
    outcome::IpAddr address;
    // The connect of the address that answered, alone.
    std::chrono::nanoseconds duration;
};

// No limit per address: the check's time limit bounds the whole sequence,
// so a first address that never answers uses it up. When every address
// fails, the last one's failure.
boost::asio::awaitable<std::expected<Connected, outcome::Failure>> connect(std::string target,
                                                                           std::uint16_t port,
                                                                           ProbeEnv env);

// Passes when a connection is established; it is closed at once.
boost::asio::awaitable<outcome::ProbeResult> probe(std::string target, config::Tcp config,
                                                   ProbeEnv env);

}  // namespace hub::fleet::checks::probe::tcp
