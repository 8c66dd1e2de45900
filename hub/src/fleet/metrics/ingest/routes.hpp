#pragma once

// The agent routes "/agent/v1/enrol", "/agent/v1/renew" and
// "/agent/v1/push", served only behind the request gate, each request under
// one time limit; and what they share: the client address, the body reader
// with its size and time limits, and the random sources of tokens.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "agent_core/wire/secrets.hpp"
#include "clock.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/metrics/feed.hpp"
#include "fleet/metrics/ingest/state.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::metrics::ingest::routes {

inline constexpr std::size_t kPushBodyLimit = 524288;
inline constexpr std::size_t kSmallBodyLimit = 4096;
// How long an issued token is accepted.
inline constexpr std::chrono::seconds kTokenLifetime{31536000};

AgentState make_state(pg::Pool pool, feed::Feed feed, events::Bus bus, clock::SharedClock clock);

http::Router agent_router(pg::Pool pool, feed::Feed feed, events::Bus bus,
                          clock::SharedClock clock);
// The same on a state made by the caller (tests shorten its limits).
http::Router agent_router(AgentState state);

// The work's answer, or UNAVAILABLE (logged as a warning) once the limit
// passed; the work is abandoned then, with everything it holds.
boost::asio::awaitable<http::Response> within(std::chrono::steady_clock::duration limit,
                                              boost::asio::awaitable<http::Response> work);

// The answer to a request that came without the gate's client address.
http::Response unmounted();

// The client address the gate attached, or nothing.
std::optional<Address> client_address(const http::Request& request);

// A request let in: the gate's client address, the instant it is served at
// and one of the address's turns.
struct Arrival {
    Address address;
    Instant now;
    AddressTurn turn;
};

// The arrival, or its answer: `unmounted` without the gate's address,
// UNAVAILABLE while the address holds all its turns.
std::expected<Arrival, http::Response> arrive(const AgentState& state,
                                              const http::Request& request);

// Bytes overwritten with zeros when released.
class RandomBytes {
  public:
    explicit RandomBytes(std::size_t n) : bytes_(n) {}
    ~RandomBytes() { agent_core::wire::wipe_bytes(bytes_.data(), bytes_.size()); }
    RandomBytes(RandomBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    RandomBytes(const RandomBytes&) = delete;
    RandomBytes& operator=(const RandomBytes&) = delete;
    RandomBytes& operator=(RandomBytes&&) = delete;
    std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

// n bytes of the system's cryptographic source, or Random.
std::expected<RandomBytes, Error> random(std::size_t n);
// A token of 32 fresh random bytes, or Random.
std::expected<agent_core::wire::AgentToken, Error> new_token();

// The body within the byte limit and the body time limit: TOO_LARGE for a
// declared length over the limit (nothing read), a longer body or a broken
// one; UNAVAILABLE when it did not arrive in time.
boost::asio::awaitable<std::expected<agent_core::wire::SecretText, RefusalCode>> read_body(
    AgentState state, http::Request& request, std::size_t limit);

}  // namespace hub::fleet::metrics::ingest::routes
