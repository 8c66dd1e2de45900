/*
 * Writes samples, GPUs and drives to the metrics tables. record() prepares the day's partition,
 * then in one transaction makes sure the series exist and adds the samples, which also updates the
 * minute, hour and day aggregates. GPUs and drives are replaced as a whole: the write_ functions
 * delete and insert on whatever executor they are given, and the replace_ functions wrap them in a
 * transaction of their own. Leaving early by co_return skips the commit. Where a row refers to a
 * device, a foreign key failure is reported as a missing device.
 */
#include "fleet/metrics/store/writes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace hub::fleet::metrics::store {

namespace {

constexpr std::string_view kEnsurePartition = "SELECT metrics.ensure_day_partition($1)";

// A series already stored under its device, kind and label keeps its id, and the new id sent for
// it is dropped. This makes the statement repeatable with every batch, and a label repeated within
// one batch does no harm.
constexpr std::string_view kAddSeries =
    "INSERT INTO metrics.series (id, device_id, kind, label, gpu_index, created_at) SELECT n.id, "
    "$1, n.kind, n.label, n.gpu_index, $6 FROM unnest($2::uuid[], $3::text[], $4::text[], "
    "$5::int4[]) AS n(id, kind, label, gpu_index) ON CONFLICT (device_id, kind, label) DO NOTHING";

// Only the rows `added` inserted reach the aggregates, so an instant stored
// twice counts once.
#define PELKO_FOLD(NAME, TABLE, UNIT)                                                           \
    NAME " AS (INSERT INTO metrics." TABLE                                                      \
         " AS a (series_id, bucket, avg, min, max, count) SELECT series_id, date_trunc('" UNIT  \
         "', $2::timestamptz, 'UTC'), value, value, value, 1 FROM added ON CONFLICT "           \
         "(series_id, bucket) DO UPDATE SET avg = a.avg + (excluded.avg - a.avg) / (a.count + " \
         "1), min = least(a.min, excluded.min), max = greatest(a.max, excluded.max), count = "  \
         "a.count + 1)"
// clang-format off
constexpr std::string_view kAddSamples =
    "WITH added AS (INSERT INTO metrics.samples (series_id, at, value) SELECT s.id, $2, v.value "
    "FROM unnest($3::text[], $4::text[], $5::float8[]) AS v(kind, label, value) JOIN "
    "metrics.series s ON s.device_id = $1 AND s.kind = v.kind AND s.label = v.label ON CONFLICT "
    "(series_id, at) DO NOTHING RETURNING series_id, value), "
    PELKO_FOLD("to_minute", "minute", "minute") ", "
    PELKO_FOLD("to_hour", "hour", "hour") ", "
    PELKO_FOLD("to_day", "day", "day") " "
    "SELECT count(*) FROM added";
// clang-format on
#undef PELKO_FOLD

constexpr std::string_view kDeleteGpus = "DELETE FROM metrics.gpus WHERE device_id = $1";
constexpr std::string_view kInsertGpus =
    "INSERT INTO metrics.gpus (device_id, index, name, vendor, has_vram, found_at) SELECT $1, "
    "g.index, g.name, g.vendor, g.has_vram, $2 FROM unnest($3::int4[], $4::text[], $5::text[], "
    "$6::bool[]) AS g(index, name, vendor, has_vram)";
// One row per device, overwritten by each discovery. A null boot_at replaces an earlier value as
// well.
constexpr std::string_view kDiscovery =
    "INSERT INTO metrics.discovery (device_id, found_at, boot_at) VALUES ($1, $2, $3) ON "
    "CONFLICT (device_id) DO UPDATE SET found_at = excluded.found_at, boot_at = excluded.boot_at";

constexpr std::string_view kDeleteDrives = "DELETE FROM metrics.drives WHERE device_id = $1";
constexpr std::string_view kInsertDrive =
    "INSERT INTO metrics.drives (device_id, name, kind, size_bytes, mounts, found_at) VALUES ($1, "
    "$2, $3, $4, $5, $6)";

Error database(pg::Error e) {
    return Error::of_database(std::move(e));
}

}  // namespace

namespace record {

// Separates a device that is gone from other database failures, so that a caller can treat the
// first as an ordinary outcome. The GPU and drive writers use it for their inserts too.
Error device_missing(pg::Error e) {
    if (pg::is_foreign_key_violation(e)) {
        return Error::no_device();
    }
    return Error::of_database(std::move(e));
}

namespace {

// The series statement's arrays: one new id per sample, its kind, label and
// GPU index.
struct SeriesArrays {
    // The four vectors run in parallel: position i in each describes sample i. unnest pads shorter
    // arrays with nulls, so a push to one needs a push to the others.
    std::vector<MetricSeriesId> ids;
    std::vector<std::string> kinds;
    std::vector<std::string> labels;
    std::vector<std::optional<std::int32_t>> gpus;
};

SeriesArrays series_arrays(const std::vector<Sample>& samples) {
    SeriesArrays a;
    a.ids.reserve(samples.size());
    a.kinds.reserve(samples.size());
    a.labels.reserve(samples.size());
    a.gpus.reserve(samples.size());
    for (const Sample& s : samples) {
        // An id is made for every sample without asking whether its series exists; the conflict
        // clause in kAddSeries decides whether it is used.
        a.ids.push_back(MetricSeriesId::make());
        a.kinds.emplace_back(as_str(s.kind));
        a.labels.push_back(s.label);
        // An absent index is sent as null, which marks a series that belongs to no GPU.
        a.gpus.push_back(s.gpu_index ? std::optional<std::int32_t>(*s.gpu_index) : std::nullopt);
    }
    return a;
}

}  // namespace

// Works on any executor; record() passes its transaction. The samples are taken by value, so the
// coroutine has its own copy while it is suspended.
asio::awaitable<std::expected<void, Error>> add_series(pg::Executor db, DeviceId device,
                                                       std::vector<Sample> samples,
                                                       Instant created_at) {
    const SeriesArrays a = series_arrays(samples);
    auto done =
        co_await db.execute(kAddSeries, device, a.ids, a.kinds, a.labels, a.gpus, created_at);
    if (!done) {
        co_return std::unexpected(device_missing(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

// Queues the statement add_series would run, for a transaction that sends it later. Nothing is
// returned, so a failure is not turned into a missing-device error here.
void queue_series(pg::Transaction& tx, DeviceId device, const std::vector<Sample>& samples,
                  Instant created_at) {
    const SeriesArrays a = series_arrays(samples);
    tx.queue(kAddSeries, device, a.ids, a.kinds, a.labels, a.gpus, created_at);
}

// The result counts the samples newly stored, so sending the same instant again gives 0. `samples`
// is a reference and must outlive the awaited call. The series must exist beforehand: the
// statement joins on device, kind and label, and a sample without a match is left out with no
// error.
asio::awaitable<std::expected<std::int64_t, Error>> add_samples(
    pg::Executor db, DeviceId device, Instant at, const std::vector<Sample>& samples) {
    std::vector<std::string> kinds;
    std::vector<std::string> labels;
    std::vector<double> values;
    kinds.reserve(samples.size());
    labels.reserve(samples.size());
    values.reserve(samples.size());
    for (const Sample& s : samples) {
        kinds.emplace_back(as_str(s.kind));
        labels.push_back(s.label);
        values.push_back(s.value);
    }
    // Inserting and folding are one statement, so the aggregates cannot miss a stored sample. The
    // mean is updated in place: avg 10 over 4 samples and a new value of 20 give 10 + (20 - 10) /
    // 5 = 12 over 5. All rows share the instant $2, so `added` holds at most one row per series
    // and no bucket is updated twice within the statement, which PostgreSQL would refuse.
    auto stored =
        co_await db.query_value<std::int64_t>(kAddSamples, device, at, kinds, labels, values);
    if (!stored) {
        co_return std::unexpected(database(std::move(stored.error())));
    }
    co_return *stored;
}

asio::awaitable<std::expected<void, Error>> record(pg::Pool pool, DeviceId device, Instant at,
                                                   std::vector<Sample> samples) {
    // Outside the transaction: the partition stays even when the write
    // below fails, and a concurrent writer of the same day is not held up.
    auto partition = co_await pool.execute(kEnsurePartition, at);
    if (!partition) {
        co_return std::unexpected(database(std::move(partition.error())));
    }
    // Series and samples commit together, so a failed sample write does not leave new series
    // behind.
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(database(std::move(tx.error())));
    }
    // Must come before add_samples, which finds its series by joining. `samples` is copied and not
    // moved, because the next call still needs it.
    auto series = co_await add_series(*tx, device, samples, at);
    if (!series) {
        co_return std::unexpected(std::move(series.error()));
    }
    // The count is not looked at: a batch that was already stored is a success, not an error.
    auto stored = co_await add_samples(*tx, device, at, samples);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return std::unexpected(database(std::move(committed.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace record

namespace gpus {

// Between the delete and the insert the device has no GPUs, so a caller needs a transaction to
// hide that state and to get the old rows back on failure. replace_gpus supplies one.
asio::awaitable<std::expected<void, Error>> write_gpus(pg::Executor db, DeviceId device,
                                                       std::vector<Gpu> gpus, Instant found_at,
                                                       std::optional<Instant> boot_at) {
    auto removed = co_await db.execute(kDeleteGpus, device);
    if (!removed) {
        co_return std::unexpected(database(std::move(removed.error())));
    }
    // Parallel arrays again, one position per GPU, so one statement inserts the whole list.
    std::vector<std::int32_t> indexes;
    std::vector<std::string> names;
    std::vector<std::string> vendors;
    std::vector<bool> vram;
    for (const Gpu& g : gpus) {
        indexes.push_back(g.index);
        names.push_back(g.name);
        vendors.emplace_back(as_str(g.vendor));
        vram.push_back(g.has_vram);
    }
    // With no GPUs the arrays are empty and nothing is inserted, but the discovery row below is
    // still written. That tells a device searched without result from one not yet searched.
    auto added = co_await db.execute(kInsertGpus, device, found_at, indexes, names, vendors, vram);
    if (!added) {
        co_return std::unexpected(record::device_missing(std::move(added.error())));
    }
    auto marked = co_await db.execute(kDiscovery, device, found_at, boot_at);
    if (!marked) {
        co_return std::unexpected(record::device_missing(std::move(marked.error())));
    }
    co_return std::expected<void, Error>{};
}

// For callers with no transaction of their own; one that has other writes to commit alongside can
// call write_gpus directly.
asio::awaitable<std::expected<void, Error>> replace_gpus(pg::Pool pool, DeviceId device,
                                                         std::vector<Gpu> gpus, Instant found_at,
                                                         std::optional<Instant> boot_at) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(database(std::move(tx.error())));
    }
    auto written = co_await write_gpus(*tx, device, std::move(gpus), found_at, boot_at);
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return std::unexpected(database(std::move(committed.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace gpus

namespace drives {

// Needs a transaction around it for the same reason as write_gpus. An empty list just clears the
// device's drives, and no discovery row is written here.
asio::awaitable<std::expected<void, Error>> write_drives(pg::Executor db, DeviceId device,
                                                         std::vector<Drive> drives,
                                                         Instant found_at) {
    auto removed = co_await db.execute(kDeleteDrives, device);
    if (!removed) {
        co_return std::unexpected(database(std::move(removed.error())));
    }
    // The drive's size is unsigned but the column is a signed 64-bit integer. A size of 2^63 would
    // turn negative in the cast, so larger values are stored as 2^63 - 1.
    constexpr std::uint64_t kLargest =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // One insert per drive, because each has its own list of mounts and unnest would flatten an
    // array of arrays into single paths. The first failure stops the loop.
    for (const Drive& d : drives) {
        const auto size = static_cast<std::int64_t>(std::min(d.size_bytes, kLargest));
        const std::string kind(as_str(d.kind));
        auto added =
            co_await db.execute(kInsertDrive, device, d.name, kind, size, d.mounts, found_at);
        if (!added) {
            co_return std::unexpected(record::device_missing(std::move(added.error())));
        }
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> replace_drives(pg::Pool pool, DeviceId device,
                                                           std::vector<Drive> drives,
                                                           Instant found_at) {
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(database(std::move(tx.error())));
    }
    // On failure the old drives remain, since their deletion belongs to the same uncommitted
    // transaction.
    auto written = co_await write_drives(*tx, device, std::move(drives), found_at);
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return std::unexpected(database(std::move(committed.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace drives

}  // namespace hub::fleet::metrics::store
