/*
 * Answers the device object's metrics questions by running the store's statements one after
 * another and handing their rows to helpers that shape the result. The first failing statement or
 * row ends a call with its error, so a caller gets a whole answer or none. Nothing is kept between
 * calls; the caller passes `now` where a time window matters.
 */
#include "fleet/metrics/metrics.hpp"

#include <utility>

#include "fleet/metrics/storage.hpp"
#include "fleet/metrics/store.hpp"
#include "fleet/metrics/summary.hpp"

namespace hub::fleet::metrics {

asio::awaitable<std::expected<std::unordered_map<DeviceId, Readings>, Error>> readings(
    pg::Pool pool, std::vector<DeviceId> devices, Instant now) {
    std::vector<MetricKind> kinds{MetricKind::CpuPercent, MetricKind::MemoryPercent,
                                  MetricKind::DiskPercent, MetricKind::VramPercent};
    // The pool is passed as a copy because the drives statement below needs it again; the device
    // list can be moved away, since that statement uses a shorter one.
    auto values =
        co_await store::latest::latest(pool, std::move(devices), std::move(kinds), now, kFreshness);
    if (!values) {
        co_return std::unexpected(std::move(values.error()));
    }
    auto out = latest::readings(*values);
    // With no summaries there is nothing to add drive counts to, so the second statement is
    // skipped.
    if (out.empty()) {
        co_return out;
    }
    std::vector<DeviceId> summarised;
    summarised.reserve(out.size());
    // Only devices with a summary are asked about: of five devices where two have current samples,
    // the drives of two are read.
    for (const auto& [device, r] : out) {
        summarised.push_back(device);
    }
    auto drives = co_await store::drives::drives(pool, std::move(summarised));
    if (!drives) {
        co_return std::unexpected(std::move(drives.error()));
    }
    // Changes the summaries in place, so it has to run after they are built and before they are
    // returned.
    latest::count_other_drives(out, *drives);
    co_return out;
}

asio::awaitable<std::expected<std::unordered_map<DeviceId, std::vector<Gpu>>, Error>> gpus(
    pg::Pool pool, std::vector<DeviceId> devices) {
    auto rows = co_await store::gpus::gpus(std::move(pool), std::move(devices));
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    std::unordered_map<DeviceId, std::vector<Gpu>> out;
    for (const store::gpus::GpuRow& row : *rows) {
        // One row that does not convert fails the whole call, for the other devices too, rather
        // than leaving a GPU out unnoticed.
        auto gpu = store::gpus::try_from(row);
        if (!gpu) {
            co_return std::unexpected(std::move(gpu.error()));
        }
        // The first row of a device creates its list. Rows are appended as they come and not
        // sorted here, so the index order rests on the statement's order.
        out[row.device_id].push_back(std::move(*gpu));
    }
    co_return out;
}

asio::awaitable<std::expected<std::unordered_set<DeviceId>, Error>> stale_agents(
    pg::Pool pool, std::vector<DeviceId> devices) {
    co_return co_await store::stale::without_fresh_agent(std::move(pool), std::move(devices));
}

asio::awaitable<std::expected<std::vector<MetricSeries>, Error>> series(pg::Pool pool,
                                                                        DeviceId device,
                                                                        MetricRange range,
                                                                        Instant now) {
    const ChartWindow window = range::window(range, now);
    auto rows = co_await store::chart::chart(std::move(pool), device, window);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    co_return store::rows::chart_of(*rows);
}

asio::awaitable<std::expected<Storage, Error>> storage_of(pg::Pool pool, DeviceId device,
                                                          Instant now) {
    std::vector<MetricKind> kinds{MetricKind::DiskPercent, MetricKind::DiskBytes,
                                  MetricKind::DiskReadBps, MetricKind::DiskWriteBps,
                                  MetricKind::DiskBusyPercent};
    // Copied into the first statement and moved into the second, so the two calls must keep this
    // order.
    std::vector<DeviceId> one{device};
    auto values = co_await store::latest::latest(pool, one, std::move(kinds), now, kFreshness);
    if (!values) {
        co_return std::unexpected(std::move(values.error()));
    }
    auto drives = co_await store::drives::drives(pool, std::move(one));
    if (!drives) {
        co_return std::unexpected(std::move(drives.error()));
    }
    auto found = drives->find(device);
    // A device without drives on record is no error: it gets this empty list, and its readings
    // still reach the storage view. Being static, the list outlives the call and can be chosen by
    // reference.
    static const std::vector<Drive> none;
    co_return storage::storage(found == drives->end() ? none : found->second, *values);
}

}  // namespace hub::fleet::metrics
