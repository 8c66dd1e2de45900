#pragma once

// Every answer to an agent but a push's empty success: a refusal's status
// and body, and the JSON replies, all with the same two headers; and the
// refused requests written as warning events, at most one a minute per
// device or client address, at most 64 addresses a minute, with one summary
// of those left out.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent_core/wire.hpp"
#include "agent_core/wire/secrets.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/events/model.hpp"
#include "fleet/metrics/ingest/error.hpp"
#include "fleet/metrics/ingest/turns.hpp"
#include "http/exchange.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::metrics::ingest {

namespace asio = boost::asio;
using agent_core::wire::RefusalCode;
using Instant = std::chrono::system_clock::time_point;

enum class AgentRoute { Enrolment, Push, Renewal };

// "an agent enrolment", "an agent push", "an agent token renewal".
std::string_view describe(AgentRoute route);

struct RefusedRequest {
    Address address;
    std::optional<DeviceId> device;
    AgentRoute route = AgentRoute::Push;
    RefusalCode code = RefusalCode::Malformed;
};

namespace refusals {

// The code's status with {"error":"CODE"}, Content-Type application/json
// and Cache-Control no-store.
http::Response answer(RefusalCode code);
// A reply body with the same headers.
http::Response json(unsigned status, std::string_view body);

}  // namespace refusals

inline constexpr std::chrono::seconds kThrottleWindow{60};
inline constexpr std::size_t kThrottleAddresses = 64;

struct Due;

struct Throttle {
    std::unordered_map<Address, Instant> addresses;
    std::unordered_map<DeviceId, Instant> devices;
    std::uint64_t left_out = 0;
    std::optional<Instant> since;

    // Whether an event may be written for the address (or the device) at
    // `now`; entries from the future or a window ago are forgotten first.
    bool admit(const Address& address, Instant now);
    bool admit_device(DeviceId device, Instant now);
    // The refusal's own event by its device, else by its address; and the
    // summary of the left-out refusals once a window has passed since the
    // first of them (or the clock went back before it).
    Due due(const RefusedRequest& refusal, Instant now);
};

// The decision for one refusal: its own event, and a summary of so many
// left-out refusals.
struct Due {
    bool event = false;
    std::optional<std::uint64_t> left_out;
};

// Copies share one throttle.
class Recorder {
  public:
    Recorder(pg::Pool pool, events::Bus bus)
        : pool_(std::move(pool)), bus_(std::move(bus)), shared_(std::make_shared<Shared>()) {}

    Due due(const RefusedRequest& refusal, Instant now) const;
    // Writes what is due; the first failure ends it.
    asio::awaitable<std::expected<void, Error>> record(RefusedRequest refusal, Instant now) const;
    asio::awaitable<std::expected<void, Error>> write(std::string message,
                                                      std::optional<events::EventDevice> device,
                                                      Instant at) const;

  private:
    struct Shared {
        std::mutex mu;
        Throttle throttle;
    };
    pg::Pool pool_;
    events::Bus bus_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace hub::fleet::metrics::ingest
