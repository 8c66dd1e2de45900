/*
 * Reads the metrics tables and turns their rows into model types. The readers share a path: run
 * one statement, copy the columns by name into a plain row struct, then convert the stored words
 * to enums where the result needs them. A database failure and a word the hub cannot parse come
 * back as different errors, and either one discards the whole result. chart and gpus stop at plain
 * rows; chart_of and the gpus try_from do the conversion as a second step, and chart_of relies on
 * the order kChart's statements give.
 */
#include "fleet/metrics/store.hpp"

#include <utility>

#include "fleet/metrics/summary.hpp"

namespace hub::fleet::metrics::store {

namespace {

// The lateral subquery picks the newest sample per series, and the cross join drops a series that
// has none between $3 and $4. The GPU join is a left join, so series without a GPU survive with
// null GPU columns. For the kind in $5 a null has_vram makes the condition null, which drops the
// row just as false does.
constexpr std::string_view kLatest =
    "SELECT s.device_id, s.kind, s.label, l.at, l.value, g.index AS gpu_index, g.name AS "
    "gpu_name, g.vendor AS gpu_vendor, g.has_vram AS gpu_has_vram FROM metrics.series s LEFT "
    "JOIN metrics.gpus g ON g.device_id = s.device_id AND g.index = s.gpu_index CROSS JOIN "
    "LATERAL ( SELECT at, value FROM metrics.samples WHERE series_id = s.id AND at >= $3 AND at "
    "<= $4 ORDER BY at DESC LIMIT 1) l WHERE s.device_id = ANY($1) AND s.kind = ANY($2) AND "
    "(s.kind <> $5 OR g.has_vram)";

// The "C" collation sorts by bytes whatever the database's locale, which gives the name order that
// the storage section expects of its drives.
constexpr std::string_view kDrives =
    "SELECT device_id, name, kind, size_bytes, mounts FROM metrics.drives WHERE device_id = "
    "ANY($1) ORDER BY device_id, name COLLATE \"C\"";

constexpr std::string_view kGpus =
    "SELECT device_id, index, name, vendor, has_vram FROM metrics.gpus WHERE device_id = ANY($1) "
    "ORDER BY device_id, index";

// Averages are weighted by their counts: a bucket averaging 10 over 1 sample and one averaging 20
// over 3 give 70 / 4 = 17.5, not 15. Bins are counted from a fixed origin, so they do not shift
// with the window; with a step of 300 seconds, a bucket at 10:02 lands in the bin of 10:00, which
// may lie before $2. The 6 in GROUP BY and ORDER BY means the sixth output column, `at`, and must
// change if columns are added before it.
#define PELKO_CHART(TABLE)                                                                     \
    "SELECT s.id AS series_id, s.kind, s.label, s.gpu_index, g.name AS gpu_name, "             \
    "date_bin(make_interval(secs => $4), a.bucket, TIMESTAMPTZ '2000-01-01 00:00:00+00') AS "  \
    "at, sum(a.avg * a.count) / sum(a.count) AS value, min(a.min) AS min, max(a.max) AS max "  \
    "FROM metrics.series s LEFT JOIN metrics.gpus g ON g.device_id = s.device_id AND g.index " \
    "= s.gpu_index JOIN metrics." TABLE                                                        \
    " a ON a.series_id = s.id WHERE s.device_id = $1 AND a.bucket >= $2 AND a.bucket <= $3 "   \
    "GROUP BY s.id, s.kind, s.label, s.gpu_index, g.name, 6 ORDER BY s.kind, s.label, s.id, 6"
constexpr std::string_view kChartMinute = PELKO_CHART("minute");
constexpr std::string_view kChartHour = PELKO_CHART("hour");
#undef PELKO_CHART

// Starts from the given ids rather than from the agents table, so a device with no agent row at
// all is returned too.
constexpr std::string_view kWithoutFreshAgent =
    "SELECT d FROM unnest($1::uuid[]) AS d WHERE NOT EXISTS ( SELECT 1 FROM metrics.agents a "
    "WHERE a.device_id = d AND a.last_batch_at IS NOT NULL AND a.stale_at IS NULL)";

// A missing column, a null in a non-optional type or another failed read becomes a database error,
// not Unreadable, which is kept for words that do not parse.
template <class T>
Result<T> column(const pg::Row& row, std::string_view name) {
    auto v = row.get<T>(name);
    if (!v) {
        return std::unexpected(Error::of_database(std::move(v.error())));
    }
    return std::move(*v);
}

// Reads every named column into `out`, stopping at the first failure.
#define PELKO_READ(TYPE, FIELD, NAME)                         \
    do {                                                      \
        auto v_ = column<TYPE>(row, NAME);                    \
        if (!v_) {                                            \
            co_return std::unexpected(std::move(v_.error())); \
        }                                                     \
        FIELD = std::move(*v_);                               \
    } while (false)

}  // namespace

namespace latest {

Result<Latest> try_from(LatestRow row) {
    Latest out;
    // The GPU is set when its four columns are all present. A series whose index has no matching
    // row in metrics.gpus still yields a reading, without a GPU.
    if (row.gpu_index && row.gpu_name && row.gpu_vendor && row.gpu_has_vram) {
        auto vendor = gpu_vendor_from_str(*row.gpu_vendor);
        if (!vendor) {
            return std::unexpected(Error::unreadable());
        }
        out.gpu = Gpu{*row.gpu_index, std::move(*row.gpu_name), *vendor, *row.gpu_has_vram};
    }
    auto kind = metric_kind_from_str(row.kind);
    if (!kind) {
        return std::unexpected(Error::unreadable());
    }
    out.device = row.device_id;
    out.kind = *kind;
    out.label = std::move(row.label);
    out.at = row.at;
    out.value = row.value;
    return out;
}

asio::awaitable<Result<std::vector<Latest>>> latest(pg::Pool pool, std::vector<DeviceId> devices,
                                                    std::vector<MetricKind> kinds, Instant now,
                                                    std::chrono::seconds window) {
    // Kinds are stored as text, so the enum values are turned into the same words that try_from
    // parses back.
    std::vector<std::string> words;
    words.reserve(kinds.size());
    for (MetricKind k : kinds) {
        words.emplace_back(as_str(k));
    }
    const Instant since = now - window;
    // Passed as $5, so the word for this kind comes from as_str and is not repeated in the SQL.
    const std::string vram(as_str(MetricKind::VramPercent));
    auto rows = co_await pool.query(kLatest, devices, words, since, now, vram);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<Latest> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        LatestRow r;
        // PELKO_READ leaves the whole coroutine on a failed column, not just the loop, so no
        // partial list is returned.
        PELKO_READ(DeviceId, r.device_id, "device_id");
        PELKO_READ(std::string, r.kind, "kind");
        PELKO_READ(std::string, r.label, "label");
        PELKO_READ(Instant, r.at, "at");
        PELKO_READ(double, r.value, "value");
        PELKO_READ(std::optional<std::int32_t>, r.gpu_index, "gpu_index");
        PELKO_READ(std::optional<std::string>, r.gpu_name, "gpu_name");
        PELKO_READ(std::optional<std::string>, r.gpu_vendor, "gpu_vendor");
        PELKO_READ(std::optional<bool>, r.gpu_has_vram, "gpu_has_vram");
        auto v = try_from(std::move(r));
        // One unknown kind or vendor fails the call for all the devices asked about.
        if (!v) {
            co_return std::unexpected(std::move(v.error()));
        }
        out.push_back(std::move(*v));
    }
    co_return out;
}

}  // namespace latest

namespace drives {

asio::awaitable<Result<std::unordered_map<DeviceId, std::vector<Drive>>>> drives(
    pg::Pool pool, std::vector<DeviceId> devices) {
    auto rows = co_await pool.query(kDrives, devices);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::unordered_map<DeviceId, std::vector<Drive>> out;
    for (const pg::Row& row : *rows) {
        DeviceId device;
        agent_core::readings::drives::DriveRow r;
        PELKO_READ(DeviceId, device, "device_id");
        PELKO_READ(std::string, r.name, "name");
        PELKO_READ(std::string, r.kind, "kind");
        PELKO_READ(std::int64_t, r.size_bytes, "size_bytes");
        PELKO_READ(std::vector<std::string>, r.mounts, "mounts");
        // The reason for a refused drive is dropped; the caller sees just Unreadable.
        auto d = Drive::try_from(std::move(r));
        if (!d) {
            co_return std::unexpected(Error::unreadable());
        }
        // Appending keeps the statement's name order within each device. The entry is made by its
        // first drive, so callers must expect a device to be missing from the map.
        out[device].push_back(std::move(*d));
    }
    co_return out;
}

}  // namespace drives

namespace gpus {

// Separate from the query, so one unknown vendor word fails this row's conversion and not the
// reading of the list.
Result<Gpu> try_from(const GpuRow& row) {
    auto vendor = gpu_vendor_from_str(row.vendor);
    if (!vendor) {
        return std::unexpected(Error::unreadable());
    }
    return Gpu{row.index, row.name, *vendor, row.has_vram};
}

// The rows keep their device id, which Gpu is not given, so a caller can tell the devices apart
// before converting.
asio::awaitable<Result<std::vector<GpuRow>>> gpus(pg::Pool pool, std::vector<DeviceId> devices) {
    auto rows = co_await pool.query(kGpus, devices);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<GpuRow> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        GpuRow r;
        PELKO_READ(DeviceId, r.device_id, "device_id");
        PELKO_READ(std::int32_t, r.index, "index");
        PELKO_READ(std::string, r.name, "name");
        PELKO_READ(std::string, r.vendor, "vendor");
        PELKO_READ(bool, r.has_vram, "has_vram");
        out.push_back(std::move(r));
    }
    co_return out;
}

}  // namespace gpus

namespace chart {

asio::awaitable<Result<std::vector<ChartRow>>> chart(pg::Pool pool, DeviceId device,
                                                     ChartWindow window) {
    // make_interval takes its seconds as a double, so a step with a fraction of a second survives.
    const double step = std::chrono::duration<double>(window.step).count();
    const Instant from = window.from;
    const Instant to = window.to;
    // Both statements take the same parameters and return the same columns, so `hourly` changes
    // nothing but the table read. Both ends of the window are included.
    auto rows =
        co_await pool.query(window.hourly ? kChartHour : kChartMinute, device, from, to, step);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<ChartRow> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        ChartRow r;
        PELKO_READ(MetricSeriesId, r.series_id, "series_id");
        PELKO_READ(std::string, r.kind, "kind");
        PELKO_READ(std::string, r.label, "label");
        PELKO_READ(std::optional<std::int32_t>, r.gpu_index, "gpu_index");
        PELKO_READ(std::optional<std::string>, r.gpu_name, "gpu_name");
        PELKO_READ(Instant, r.at, "at");
        PELKO_READ(double, r.value, "value");
        PELKO_READ(double, r.min, "min");
        PELKO_READ(double, r.max, "max");
        out.push_back(std::move(r));
    }
    co_return out;
}

}  // namespace chart

namespace rows {

// Groups by comparing neighbours, so the rows must come ordered as chart() returns them. Ids A, A,
// B give two series with two points and one; A, B, A would give three series.
Result<std::vector<MetricSeries>> chart_of(const std::vector<chart::ChartRow>& rows) {
    std::vector<MetricSeries> out;
    // Points into `rows`, which does not change during the loop, so no id is copied. Null means
    // that no series has been started.
    const MetricSeriesId* current = nullptr;
    for (const chart::ChartRow& row : rows) {
        if (current == nullptr || *current != row.series_id) {
            // Kind, label and GPU are taken from a series' first row; later rows add points alone.
            auto kind = metric_kind_from_str(row.kind);
            if (!kind) {
                return std::unexpected(Error::unreadable());
            }
            out.push_back(
                MetricSeries{*kind,
                             gpu_label::chart_label(row.label, row.gpu_index, row.gpu_name),
                             row.gpu_index,
                             {}});
            current = &row.series_id;
        }
        // `out` cannot be empty here, because the first row starts a series.
        out.back().points.push_back(MetricPoint{row.at, row.value, row.min, row.max});
    }
    return out;
}

}  // namespace rows

namespace stale {

asio::awaitable<Result<std::unordered_set<DeviceId>>> without_fresh_agent(
    pg::Pool pool, std::vector<DeviceId> devices) {
    auto rows = co_await pool.query(kWithoutFreshAgent, devices);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::unordered_set<DeviceId> out;
    for (const pg::Row& row : *rows) {
        auto v = row.get<DeviceId>(0);
        if (!v) {
            co_return std::unexpected(Error::of_database(std::move(v.error())));
        }
        // A device passed twice comes back from unnest twice, and the set merges the two.
        out.insert(*v);
    }
    co_return out;
}

}  // namespace stale

}  // namespace hub::fleet::metrics::store
