#pragma once

// TXT look-ups through the system's resolver (c-ares, reading resolv.conf),
// for the hub's address published under a domain name.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "devicelink/error.hpp"

namespace pelko::link::devicelink {

inline constexpr const char* system_resolv_conf = "/etc/resolv.conf";

// The texts of the name's TXT records in the order the answer gives them,
// each record's strings joined; within the limit. A name without records,
// a failed query and a passed limit are errors.
boost::asio::awaitable<std::expected<std::vector<std::string>, Error>> lookup_txt(
    std::string name, std::chrono::steady_clock::duration limit,
    std::string resolv_conf = system_resolv_conf);

}  // namespace pelko::link::devicelink
