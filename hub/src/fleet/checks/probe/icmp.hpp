#pragma once

// The ICMP echo probe over an unprivileged datagram ICMP socket, one per
// probe. The kernel gives such a socket its own echo identifier and hands
// it only the replies that carry it, so the identifier the socket was bound
// to is the one a reply is matched by (with the address and sequence 0).

#include <boost/asio/awaitable.hpp>
#include <string>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"

namespace hub::fleet::checks::probe::icmp {

boost::asio::awaitable<outcome::ProbeResult> probe(std::string target, config::Icmp config,
                                                   ProbeEnv env);

}  // namespace hub::fleet::checks::probe::icmp
