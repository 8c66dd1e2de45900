/*
 * Gives each error kind its fixed text and leaves out the details the error carries, which a
 * caller has to read from its fields.
 */
#include "fleet/metrics/ingest/error.hpp"

namespace hub::fleet::metrics::ingest {

std::string describe(const Error& e) {
    switch (e.kind) {
        case Error::Kind::Database:
            return "database error";
        case Error::Kind::Events:
            return "the event log cannot be written";
        case Error::Kind::Random:
            return "the OS random source failed";
        case Error::Kind::NoDevice:
            return "the device does not exist";
        case Error::Kind::Devices:
            return "the device cannot be read";
        case Error::Kind::Metrics:
            return "the metrics cannot be stored";
    }
    // Reached by a value outside the enum; without a default case, compilers can warn about a new
    // kind left out above.
    return "database error";
}

}  // namespace hub::fleet::metrics::ingest
