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
    // The write holds a database permit from its BEGIN to its commit, so it
    // takes two round trips where it can: the BEGIN and the three reads that
    // decide whether the batch is taken go together, and the series, the
    // day partitions and the samples go with the commit. The server runs
    // them in the same order one by one would (the device row locked before
    // the agent row); a refusal rolls back whatever ran after its read.
    auto tx = co_await pool.begin_queued();
    if (!tx) {
        co_return std::unexpected(Error::of_database(std::move(tx.error())));
    }
    pg::Answer source_answer = store::queue_source_for_update(*tx, in.device);
    pg::Answer arrived_answer = store::queue_batch_arrived(*tx, in.device, in.token, now);
    std::vector<std::string> kinds;
    std::vector<std::string> labels;
    for (const auto& s : in.rows.series) {
        kinds.emplace_back(as_str(s.kind));
        labels.push_back(s.label);
    }
    auto counted = co_await store::created_series(*tx, in.device, stamp(in.now - kSeriesWindow),
                                                  kinds, labels);
    // Read in that order: a failure skips what follows it, so the first
    // failure met is the one that happened.
    auto source = store::source_for_update(std::move(source_answer));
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
    auto arrived = store::batch_arrived(std::move(arrived_answer));
    if (!arrived) {
        co_return std::unexpected(std::move(arrived.error()));
    }
    if (!*arrived) {
        co_return refused(RefusalCode::TokenRefused);
    }
    const bool was_stale = **arrived;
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
    metrics::store::record::queue_series(*tx, in.device, in.rows.series, now);
    std::set<std::chrono::sys_days> days;
    std::vector<store::PointRow> rows;
    rows.reserve(in.rows.values.size());
    for (const auto& v : in.rows.values) {
        days.insert(std::chrono::floor<std::chrono::days>(v.at));
        rows.push_back(store::PointRow{std::string(as_str(v.sample.kind)), v.sample.label,
                                       pg::Timestamp(v.at), v.sample.value, v.max});
    }
    for (const auto& day : days) {
        store::queue_partition(*tx, pg::Timestamp(day));
    }
    // A failure of the series or a partition skips the samples, whose answer
    // then carries it: a metrics failure either way.
    pg::Answer points_answer = store::queue_points(*tx, in.device, rows);
    events::AfterCommit signals(bus);
    if (was_stale) {
        const events::NewEvent event = fresh_again(in.device, in.name, in.now);
        auto recorded = co_await events::record(*tx, signals, event);
        if (!recorded) {
            auto stored = store::points_stored(std::move(points_answer));
            if (!stored) {
                co_return std::unexpected(std::move(stored.error()));
            }
            co_return std::unexpected(Error::of_events(std::move(recorded.error())));
        }
    }
    auto committed = co_await events::commit(*tx, signals);
    auto stored = store::points_stored(std::move(points_answer));
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    if (!committed) {
        co_return std::unexpected(Error::of_database(std::move(committed.error())));
    }
    co_return Written{std::nullopt, *stored};
}

}  // namespace hub::fleet::metrics::ingest::batch
