#pragma once

// The one error of the agent area: the routes, the batch write, the stale
// watch and the enrolment-code mutations. Every variant has a fixed text;
// the agent never sees any of them.

#include <optional>
#include <string>

#include "fleet/devices/model.hpp"
#include "fleet/events/events.hpp"
#include "fleet/metrics/error.hpp"
#include "pg/error.hpp"

namespace hub::fleet::metrics::ingest {

struct Error {
    enum class Kind { Database, Events, Random, NoDevice, Devices, Metrics };
    Kind kind = Kind::Database;
    pg::Error database;                     // Database
    std::optional<events::Error> events;    // Events
    std::optional<devices::Error> devices;  // Devices
    std::optional<metrics::Error> metrics;  // Metrics
    unsigned long random = 0;               // Random: the source's error code

    static Error of_database(pg::Error e) { return Error{Kind::Database, std::move(e)}; }
    static Error of_events(events::Error e) {
        Error out{Kind::Events};
        out.events = std::move(e);
        return out;
    }
    static Error of_random(unsigned long code) {
        Error out{Kind::Random};
        out.random = code;
        return out;
    }
    static Error no_device() { return Error{Kind::NoDevice}; }
    static Error of_devices(devices::Error e) {
        Error out{Kind::Devices};
        out.devices = std::move(e);
        return out;
    }
    static Error of_metrics(metrics::Error e) {
        Error out{Kind::Metrics};
        out.metrics = std::move(e);
        return out;
    }
};

// "database error", "the event log cannot be written", "the OS random
// source failed", "the device does not exist", "the device cannot be
// read", "the metrics cannot be stored".
std::string describe(const Error& e);

}  // namespace hub::fleet::metrics::ingest
