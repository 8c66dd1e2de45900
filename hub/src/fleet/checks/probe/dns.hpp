#pragma once

// The DNS probe: one query of one record type to one configured server (or
// the system's), answered when a record of that type comes back and, if the
// check names one, a record spells the expected value.

#include <ares.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>

#include "fleet/checks/config/record.hpp"
#include "fleet/checks/probe/dns/answer.hpp"
#include "fleet/checks/probe/env.hpp"
#include "fleet/checks/probe/outcome.hpp"

namespace hub::fleet::checks::probe::dns {

using outcome::Failure;
using outcome::ProbeResult;

// One c-ares channel, built for one probe: one try, the given time-out, no
// hosts file; with a server, that one on port 53 (UDP and TCP) and no search
// domains.
class Resolver {
  public:
    explicit Resolver(ares_channel channel) : channel_(channel) {}
    Resolver(Resolver&& other) noexcept : channel_(other.channel_) { other.channel_ = nullptr; }
    Resolver& operator=(Resolver&&) = delete;
    Resolver(const Resolver&) = delete;
    ~Resolver();

    ares_channel channel() const { return channel_; }

  private:
    ares_channel channel_;
};

std::expected<Resolver, Failure> resolver(const std::optional<scalars::IpAddr>& server,
                                          std::chrono::milliseconds timeout, const ProbeEnv& env);

// The attempt of a `dns` check; the target host is not used.
boost::asio::awaitable<ProbeResult> ask(config::Dns config, ProbeEnv env);

}  // namespace hub::fleet::checks::probe::dns
