#pragma once

// The metrics store's writes: series and the samples of one instant with
// their minute, hour and day aggregates, a device's GPU list with its
// discovery mark, and its drive list. Each takes a fixed number of
// statements whatever the number of rows (drives aside: one per drive).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "agent_core/points.hpp"
#include "fleet/metrics/error.hpp"
#include "fleet/metrics/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::metrics::store {

namespace asio = boost::asio;

using agent_core::points::Sample;

namespace record {

// NoDevice for a foreign-key violation (the device went meanwhile), Database
// with the error for anything else.
Error device_missing(pg::Error e);

// Proposes one series per sample with a new id; an existing series keeps
// its id and creation instant.
asio::awaitable<std::expected<void, Error>> add_series(pg::Executor db, DeviceId device,
                                                       std::vector<Sample> samples,
                                                       Instant created_at);

// As add_series, queued on the transaction (pg::Transaction::queue): it goes
// to the server with the transaction's next statement, which fails with its
// error, to be read as add_series reads it (device_missing).
void queue_series(pg::Transaction& tx, DeviceId device, const std::vector<Sample>& samples,
                  Instant created_at);

// Stores the samples of one instant under the device's existing series, each
// folded into its three aggregates, in one statement; a sample without a
// series is dropped. How many were stored.
asio::awaitable<std::expected<std::int64_t, Error>> add_samples(pg::Executor db, DeviceId device,
                                                                Instant at,
                                                                const std::vector<Sample>& samples);

// Stores the samples of one instant with their aggregates: the day's
// partition first, then the series and the samples in one transaction. A
// sample whose series already has one at `at` is dropped, and so changes no
// aggregate.
asio::awaitable<std::expected<void, Error>> record(pg::Pool pool, DeviceId device, Instant at,
                                                   std::vector<Sample> samples);

}  // namespace record

namespace gpus {

// Replaces the device's GPU rows and marks when they were looked for.
asio::awaitable<std::expected<void, Error>> write_gpus(pg::Executor db, DeviceId device,
                                                       std::vector<Gpu> gpus, Instant found_at,
                                                       std::optional<Instant> boot_at);
// The same in a transaction of its own.
asio::awaitable<std::expected<void, Error>> replace_gpus(pg::Pool pool, DeviceId device,
                                                         std::vector<Gpu> gpus, Instant found_at,
                                                         std::optional<Instant> boot_at);

}  // namespace gpus

namespace drives {

// Replaces the device's drive rows; a size beyond the column's range is
// stored as its largest value.
asio::awaitable<std::expected<void, Error>> write_drives(pg::Executor db, DeviceId device,
                                                         std::vector<Drive> drives,
                                                         Instant found_at);
// The same in a transaction of its own.
asio::awaitable<std::expected<void, Error>> replace_drives(pg::Pool pool, DeviceId device,
                                                           std::vector<Drive> drives,
                                                           Instant found_at);

}  // namespace drives

}  // namespace hub::fleet::metrics::store
