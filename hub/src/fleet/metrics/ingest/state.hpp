#pragma once

// The shared state of the agent routes, one per router and cloned into every
// request, and how a request that ends early is answered.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "clock.hpp"
#include "fleet/events/bus.hpp"
#include "fleet/metrics/feed.hpp"
#include "fleet/metrics/ingest/error.hpp"
#include "fleet/metrics/ingest/refusals.hpp"
#include "fleet/metrics/ingest/turns.hpp"
#include "http/exchange.hpp"
#include "pg/pool.hpp"
#include "pg/types.hpp"

namespace hub::fleet::metrics::ingest {

// Everything of an agent request, from its first step to its answer.
inline constexpr std::chrono::seconds kRequestLimit{10};
// The longest a request body may take to arrive.
inline constexpr std::chrono::seconds kBodyLimit{5};

struct AgentState {
    clock::SharedClock clock;
    pg::Pool pool;
    feed::Feed feed;
    events::Bus bus;
    Recorder recorder;
    Turns turns;
    std::chrono::steady_clock::duration request_limit = kRequestLimit;
    std::chrono::steady_clock::duration body_limit = kBodyLimit;

    Instant now() const { return clock->now(); }
};

// An instant as the database keeps it.
inline pg::Timestamp stamp(Instant at) {
    return std::chrono::floor<std::chrono::microseconds>(at);
}

// Why a request ends before its work is done.
struct Stop {
    struct Refused {
        std::optional<DeviceId> device;
        RefusalCode code = RefusalCode::Malformed;
    };
    struct Failed {
        Error error;
    };
    struct Busy {};
    std::variant<Refused, Failed, Busy> why;

    static Stop refused(RefusalCode code, std::optional<DeviceId> device = std::nullopt) {
        return Stop{Refused{device, code}};
    }
    static Stop failed(Error e) { return Stop{Failed{std::move(e)}}; }
    static Stop busy() { return Stop{Busy{}}; }
};

// Records the refusal when the throttle lets it (a failure is logged, the
// answer stays), then answers it.
boost::asio::awaitable<http::Response> refuse(AgentState state, RefusedRequest refusal,
                                              Instant now);

// A refusal through `refuse`; a failure logged and answered UNAVAILABLE; a
// busy request answered UNAVAILABLE without a word.
boost::asio::awaitable<http::Response> stopped(AgentState state, AgentRoute route, Address address,
                                               Instant now, Stop stop);

// Logs "an agent request could not be answered" and answers UNAVAILABLE.
http::Response unavailable(const Error& error);

}  // namespace hub::fleet::metrics::ingest
