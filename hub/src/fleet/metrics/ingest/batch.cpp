#include "fleet/metrics/ingest/batch.hpp"

#include <fmt/format.h>

#include <set>

#include "fleet/events/events.hpp"
#include "fleet/metrics/ingest/store.hpp"
#include "fleet/metrics/store/writes.hpp"

namespace hub::fleet::metrics::ingest::batch {

namespace {

namespace asio = boost::asio;

Written refused(RefusalCode code) {
    return Written{code, 0};
}

}  // namespace

events::NewEvent fresh_again(DeviceId device, const std::string& name, Instant at) {
    return events::NewEvent{at,
                            events::Severity::Info,
                            events::Source::Metrics,
                            events::ActorKind::Hub,
                            events::EventDevice{device, name},
                            fmt::format("The agent on {} sends metrics again.", name)};
}

asio::awaitable<std::expected<Written, Error>> write(pg::Pool pool, events::Bus bus, Input in) {
    const pg::Timestamp now = stamp(in.now);
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::of_database(std::move(tx.error())));
    }
    auto source = co_await store::source_for_update(*tx, in.device);
    if (!source) {
        co_return std::unexpected(std::move(source.error()));
    }
    if (!*source) {
        co_return refused(RefusalCode::TokenRefused);
    }
    auto parsed = devices::metrics_source_from_str(**source);
    if (!parsed) {
        co_return std::unexpected(Error::of_devices(devices::Error::of_database(pg::Error{})));
    }
    if (*parsed != devices::MetricsSource::Agent) {
        co_return refused(RefusalCode::TokenRefused);
    }
    auto arrived = co_await store::batch_arrived(*tx, in.device, in.token, now);
    if (!arrived) {
        co_return std::unexpected(std::move(arrived.error()));
    }
    if (!*arrived) {
        co_return refused(RefusalCode::TokenRefused);
    }
    const bool was_stale = **arrived;

    std::vector<std::string> kinds;
    std::vector<std::string> labels;
    for (const auto& s : in.rows.series) {
        kinds.emplace_back(as_str(s.kind));
        labels.push_back(s.label);
    }
    auto counted = co_await store::created_series(*tx, in.device, stamp(in.now - kSeriesWindow),
                                                  kinds, labels);
    if (!counted) {
        co_return std::unexpected(std::move(counted.error()));
    }
    if (*counted > kSeriesCap) {
        co_return refused(RefusalCode::Malformed);
    }
    if (in.gpus) {
        auto done = co_await metrics::store::gpus::write_gpus(*tx, in.device, std::move(*in.gpus),
                                                              now, std::nullopt);
        if (!done) {
            co_return std::unexpected(Error::of_metrics(std::move(done.error())));
        }
    }
    if (in.drives) {
        auto done = co_await metrics::store::drives::write_drives(*tx, in.device,
                                                                  std::move(*in.drives), now);
        if (!done) {
            co_return std::unexpected(Error::of_metrics(std::move(done.error())));
        }
    }
    if (in.inventory) {
        auto done = co_await store::write_inventory(*tx, in.device, std::move(*in.inventory), now);
        if (!done) {
            co_return std::unexpected(std::move(done.error()));
        }
    }
    auto series = co_await metrics::store::record::add_series(*tx, in.device, in.rows.series, now);
    if (!series) {
        co_return std::unexpected(Error::of_metrics(std::move(series.error())));
    }
    std::set<std::chrono::sys_days> days;
    std::vector<store::PointRow> rows;
    rows.reserve(in.rows.values.size());
    for (const auto& v : in.rows.values) {
        days.insert(std::chrono::floor<std::chrono::days>(v.at));
        rows.push_back(store::PointRow{std::string(as_str(v.sample.kind)), v.sample.label,
                                       pg::Timestamp(v.at), v.sample.value, v.max});
    }
    for (const auto& day : days) {
        auto made = co_await store::ensure_partition(*tx, pg::Timestamp(day));
        if (!made) {
            co_return std::unexpected(std::move(made.error()));
        }
    }
    auto stored = co_await store::add_points(*tx, in.device, rows);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    events::AfterCommit signals(bus);
    if (was_stale) {
        const events::NewEvent event = fresh_again(in.device, in.name, in.now);
        auto recorded = co_await events::record(*tx, signals, event);
        if (!recorded) {
            co_return std::unexpected(Error::of_events(std::move(recorded.error())));
        }
    }
    auto committed = co_await events::commit(*tx, signals);
    if (!committed) {
        co_return std::unexpected(Error::of_database(std::move(committed.error())));
    }
    co_return Written{std::nullopt, *stored};
}

}  // namespace hub::fleet::metrics::ingest::batch
