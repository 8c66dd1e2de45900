#pragma once

// Reaching a device for a connection test: the failures every probe of a
// test shares, the TCP connection through the address policy, and the
// test's own time limit around a probe.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "fleet/ssh/ssh.hpp"
#include "fleet/targets/targets.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::connection_test {

namespace asio = boost::asio;

// Why a probe did not get what it came for.
enum class Failure {
    DoesNotResolve,
    RefusedAddress,
    NoAnswer,
    TimeLimit,
    WrongService,
    NoTlsHandshake,     // RDP only
    KeyUnreadable,      // SSH sign-in only
    CredentialRefused,  // SSH sign-in only
};

// Where a probe goes.
struct Target {
    std::string host;
    std::uint16_t port = 0;
    targets::AddressPolicy policy;
    // The host's addresses when it is a name already looked up.
    targets::Overrides names;
};

namespace reach {

// The host's look-up, first and within `limit`: its addresses as the
// answer for that name that the probe then takes (nothing is asked twice),
// or DoesNotResolve when it gave none or the limit passed first; a test cut
// short while its name is looked up failed for its name.
asio::awaitable<std::expected<targets::Overrides, Failure>> look_up(
    std::string host, std::chrono::milliseconds limit);

// The host resolved through the policy (one denied address refuses the
// whole host) and its addresses tried in order, one attempt each.
asio::awaitable<std::expected<ssh::Socket, Failure>> reach(Target target);

// The probe's result, or TimeLimit once `limit` has passed (the probe and
// its connection are dropped then).
template <class T>
asio::awaitable<std::expected<T, Failure>> within(
    std::chrono::milliseconds limit, asio::awaitable<std::expected<T, Failure>> probe) {
    auto timed = co_await runtime::timeout(limit, std::move(probe));
    if (!timed) {
        co_return std::unexpected(Failure::TimeLimit);
    }
    co_return std::move(*timed);
}

}  // namespace reach

}  // namespace hub::fleet::sessions::connection_test
