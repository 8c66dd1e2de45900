#pragma once

// The push route "/push/{token}": a device (or a script on it) reports its own
// state in the query string, and the report is recorded like a probed result
// of the push check whose token it presents.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "fleet/checks/error.hpp"
#include "fleet/checks/probe/outcome.hpp"
#include "fleet/checks/store/rows.hpp"
#include "fleet/events/bus.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::checks::push {

namespace asio = boost::asio;

struct PushState {
    clock::SharedClock clock;
    pg::Pool pool;
    std::optional<events::Bus> bus;
    std::chrono::steady_clock::duration limit = std::chrono::seconds(10);
};

// The three keys of the query, decoded; other keys play no part.
struct PushQuery {
    std::optional<std::string> status;
    std::optional<std::string> msg;
    std::optional<std::string> ping;

    // Nothing when one of the three keys is given twice.
    static std::optional<PushQuery> parse(std::string_view query);

    // The result to record, or nothing for a report that cannot be read.
    std::optional<probe::outcome::ProbeResult> report() const;
};

// 43 characters of the URL-safe base64 alphabet.
bool well_formed(std::string_view token);

// The check takes the token: it has one with that digest and is not paused.
bool accepts(const store::rows::Check& check, std::string_view token);

enum class Outcome { Recorded, Refused, BadReport };

asio::awaitable<std::expected<Outcome, Error>> record(PushState state, std::string token,
                                                      std::optional<PushQuery> query);

http::Router push_router(pg::Pool pool, std::optional<events::Bus> bus, clock::SharedClock clock);

}  // namespace hub::fleet::checks::push
