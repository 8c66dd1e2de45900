#pragma once

// The device form, a joined device's side of the mesh with its loopback
// port to the hub and its one control verb, and the join form, one
// enrolment with an invite read from standard input.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "devicelink/link.hpp"
#include "json/value.hpp"
#include "run.hpp"

namespace pelko::link::program {

// The bound of one join.
inline constexpr std::chrono::seconds join_limit{30};

std::expected<void, FormError> run_device(std::vector<std::string> args, const Streams& streams);
std::expected<void, FormError> run_join(std::vector<std::string> args, const Streams& streams);

// The device form's status: its role, loopback address, path and latency.
json::Value device_status(const boost::asio::ip::tcp::endpoint& local, const tunnel::Path& path);
// "host:port", an IPv6 host in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace pelko::link::program
