/*
 * Builds the JSON answers and turns refused requests into a limited number of warning events.
 * Recorder::record asks the shared throttle what is due, then looks up the device and writes up to
 * two events through write, with the mutex already released. The throttle remembers when it last
 * admitted an address or device, and counts the refusals that found its address table full. Time
 * is passed in by the caller and may run backwards.
 */
#include "fleet/metrics/ingest/refusals.hpp"

#include <fmt/format.h>

#include "fleet/devices/store.hpp"
#include "fleet/events/events.hpp"

namespace hub::fleet::metrics::ingest {

namespace {

namespace bh = boost::beast::http;

// Tests the key without inserting it, so that admit can still turn it down for a full table. Old
// entries go first: one from 12:00:00 blocks its key at 12:00:59 and is erased at 12:01:00. Future
// entries go as well, or a clock set back would block a key until it caught up.
template <class Map, class Key>
bool admit_in(Map& map, const Key& key, Instant now) {
    std::erase_if(map, [&](const auto& entry) {
        return entry.second > now || now - entry.second >= kThrottleWindow;
    });
    if (map.contains(key)) {
        return false;
    }
    return true;
}

http::Response with_json(unsigned status, std::string body) {
    http::Response r{static_cast<bh::status>(status), 11};
    r.set(bh::field::content_type, "application/json");
    r.set(bh::field::cache_control, "no-store");
    r.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the assignment above.
    r.prepare_payload();
    return r;
}

}  // namespace

std::string_view describe(AgentRoute route) {
    switch (route) {
        case AgentRoute::Enrolment:
            return "an agent enrolment";
        case AgentRoute::Push:
            return "an agent push";
        case AgentRoute::Renewal:
            return "an agent token renewal";
    }
    return "an agent push";
}

namespace refusals {

http::Response answer(RefusalCode code) {
    return with_json(agent_core::wire::status(code), agent_core::wire::refusal_body(code));
}

http::Response json(unsigned status, std::string_view body) {
    return with_json(status, std::string(body));
}

}  // namespace refusals

bool Throttle::admit(const Address& address, Instant now) {
    if (!admit_in(addresses, address, now)) {
        return false;
    }
    // A repeat from a remembered address has returned above and is not counted; what counts is a
    // new address that finds 64 entries. since keeps the time of the first one left out, and later
    // ones do not move it.
    if (addresses.size() >= kThrottleAddresses) {
        ++left_out;
        if (!since) {
            since = now;
        }
        return false;
    }
    addresses.emplace(address, now);
    return true;
}

bool Throttle::admit_device(DeviceId device, Instant now) {
    if (!admit_in(devices, device, now)) {
        return false;
    }
    devices.emplace(device, now);
    return true;
}

Due Throttle::due(const RefusedRequest& refusal, Instant now) {
    Due out;
    // A refusal with a device leaves the address table alone, so it takes none of the 64 places.
    out.event = refusal.device ? admit_device(*refusal.device, now) : admit(refusal.address, now);
    // Runs after the admission, so a refusal just left out is part of the sum. With since at
    // 12:00:00 and 5 left out, another one left out at 12:01:00 yields a summary of 6 and no event
    // of its own. The summary waits for a next refusal to arrive, as no timer drives this.
    if (since && !(now >= *since && now - *since < kThrottleWindow)) {
        const std::uint64_t count = left_out;
        left_out = 0;
        since.reset();
        if (count > 0) {
            out.left_out = count;
        }
    }
    return out;
}

Due Recorder::due(const RefusedRequest& refusal, Instant now) const {
    // The lock covers the decision alone and is gone before record awaits the database. Being
    // shared, the throttle changes even though this method is const.
    std::lock_guard lock(shared_->mu);
    return shared_->throttle.due(refusal, now);
}

asio::awaitable<std::expected<void, Error>> Recorder::record(RefusedRequest refusal,
                                                             Instant now) const {
    // The throttle notes the refusal here, before a write is tried, so a failed write still uses
    // up the minute for that device or address.
    const Due d = due(refusal, now);
    if (d.event) {
        std::optional<events::EventDevice> device;
        if (refusal.device) {
            auto found = co_await devices::get(pool_, *refusal.device);
            if (found) {
                device = events::EventDevice{found->id, found->name};
            } else if (found.error().kind != devices::Error::Kind::NotFound) {
                // A deleted device is no error: the event is written without one. Other failures
                // end here, before the summary is written.
                co_return std::unexpected(Error::of_devices(std::move(found.error())));
            }
        }
        std::string message =
            fmt::format("Refused {} from {}: {}.", describe(refusal.route),
                        refusal.address.to_string(), agent_core::wire::name(refusal.code));
        auto written = co_await write(std::move(message), std::move(device), now);
        if (!written) {
            co_return std::unexpected(std::move(written.error()));
        }
    }
    // Independent of the event above: a summary can be due when the refusal itself is held back.
    if (d.left_out) {
        std::string message =
            fmt::format("Left out {} more agent refusals from other addresses in the last minute.",
                        *d.left_out);
        auto written = co_await write(std::move(message), std::nullopt, now);
        if (!written) {
            co_return std::unexpected(std::move(written.error()));
        }
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> Recorder::write(
    std::string message, std::optional<events::EventDevice> device, Instant at) const {
    auto conn = co_await pool_.acquire();
    if (!conn) {
        co_return std::unexpected(Error::of_database(std::move(conn.error())));
    }
    events::NewEvent event{at,
                           events::Severity::Warning,
                           events::Source::Metrics,
                           events::ActorKind::Hub,
                           std::move(device),
                           std::move(message)};
    // No transaction is opened here, so the signals are published by hand once the event is
    // recorded; on failure the return comes first and they are not published.
    events::AfterCommit signals(bus_);
    auto recorded = co_await events::record(*conn, signals, event);
    if (!recorded) {
        co_return std::unexpected(Error::of_events(std::move(recorded.error())));
    }
    signals.publish();
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::metrics::ingest
