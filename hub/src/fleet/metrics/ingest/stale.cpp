/*
 * Marks agents whose last batch is older than kSilence. watch runs mark_stale on a steady grid of
 * kPeriod; mark_stale lists the candidates and hands them one after another to mark_one, which
 * works in a transaction of its own for each device. The list is only a hint: mark_one locks the
 * device row and tests the silence again in its update. The mark and its event are committed
 * together, and one clock reading serves the whole pass.
 */
#include "fleet/metrics/ingest/stale.hpp"

#include <fmt/format.h>

#include "fleet/devices/store.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/metrics/ingest/state.hpp"
#include "fleet/metrics/ingest/store.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::metrics::ingest::stale {

namespace {

namespace asio = boost::asio;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::metrics::ingest::stale"};

// Marks one device; nothing to do (the device went, a batch came, the mark
// is there) is no failure.
asio::awaitable<std::expected<void, Error>> mark_one(pg::Pool pool, events::Bus bus,
                                                     DeviceId device, Instant now) {
    // Read for the name used in the event, before the transaction begins, so no lock is held yet.
    auto record = co_await devices::get(pool, device);
    if (!record) {
        if (record.error().kind == devices::Error::Kind::NotFound) {
            co_return std::expected<void, Error>{};
        }
        co_return std::unexpected(Error::of_devices(std::move(record.error())));
    }
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::of_database(std::move(tx.error())));
    }
    // Locks the device row until the transaction ends, so the metrics source cannot change between
    // this read and the event. An empty result means the device was deleted after the read above.
    auto source = co_await store::source_for_update(*tx, device);
    if (!source) {
        co_return std::unexpected(std::move(source.error()));
    }
    if (!*source) {
        co_return std::expected<void, Error>{};
    }
    auto parsed = devices::metrics_source_from_str(**source);
    if (!parsed) {
        co_return std::unexpected(Error::of_devices(devices::Error::of_database(pg::Error{})));
    }
    // The update repeats the silence test, so a batch committed since the listing makes it change
    // no row. With now at 12:00:30 the cutoff is 12:00:00, and a last batch at exactly 12:00:00 is
    // not yet stale.
    auto marked = co_await store::mark_stale(*tx, device, stamp(now - kSilence), stamp(now));
    if (!marked) {
        co_return std::unexpected(std::move(marked.error()));
    }
    if (!*marked) {
        co_return std::expected<void, Error>{};
    }
    events::AfterCommit signals(bus);
    // A device whose metrics come from another source is still marked, but no event is recorded
    // for it.
    if (*parsed == devices::MetricsSource::Agent) {
        const events::NewEvent event{
            now,
            events::Severity::Warning,
            events::Source::Metrics,
            events::ActorKind::Hub,
            events::EventDevice{device, record->name},
            fmt::format("The agent on {} sent no metrics for 30 seconds; they are stale.",
                        record->name)};
        auto recorded = co_await events::record(*tx, signals, event);
        if (!recorded) {
            co_return std::unexpected(Error::of_events(std::move(recorded.error())));
        }
    }
    auto committed = co_await events::commit(*tx, signals);
    if (!committed) {
        co_return std::unexpected(Error::of_database(std::move(committed.error())));
    }
    co_return std::expected<void, Error>{};
}

// The loop has no exit of its own. A failed pass costs a log line, and agents left unmarked are
// listed again at the next tick.
asio::awaitable<void> watch(pg::Pool pool, events::Bus bus, clock::SharedClock clock) {
    // The steady clock sets the rhythm, so a changed wall clock does not shift the passes; the
    // shared clock only supplies the instants they compare.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        auto pass = mark_stale(pool, bus, clock);
        auto done = co_await std::move(pass);
        if (!done) {
            logger.error("stale agents could not be marked", {{"error", describe(done.error())}});
        }
        // Missed ticks are skipped: the next tick after now, on the grid.
        const auto now = std::chrono::steady_clock::now();
        // A pass begun at 0 s that ends at 12 s moves next over 5 and 10 to 15. Stepping before
        // the test keeps the tick just served from being used again.
        do {
            next += kPeriod;
        } while (next <= now);
        co_await runtime::sleep_until(next);
    }
}

}  // namespace

asio::awaitable<std::expected<void, Error>> mark_stale(pg::Pool pool, events::Bus bus,
                                                       clock::SharedClock clock) {
    const Instant now = clock->now();
    auto listed = co_await store::stale_candidates(pool, stamp(now - kSilence));
    if (!listed) {
        co_return std::unexpected(std::move(listed.error()));
    }
    std::optional<Error> first;
    for (const DeviceId device : *listed) {
        auto one = mark_one(pool, bus, device, now);
        auto marked = co_await std::move(one);
        if (!marked) {
            logger.error("an agent could not be marked stale",
                         {{"error", describe(marked.error())}, {"device", device.to_string()}});
            // The error is moved away only after it has been logged; later errors are logged but
            // not kept.
            if (!first) {
                first = std::move(marked.error());
            }
        }
    }
    if (first) {
        co_return std::unexpected(std::move(*first));
    }
    co_return std::expected<void, Error>{};
}

runtime::Task<void> spawn_stale_watch(asio::any_io_executor executor, pg::Pool pool,
                                      events::Bus bus, clock::SharedClock clock) {
    // mark_stale dereferences its clock unchecked, so an empty one is replaced before the watch
    // starts.
    return runtime::spawn(
        std::move(executor),
        watch(std::move(pool), std::move(bus), clock ? std::move(clock) : clock::system_clock()));
}

}  // namespace hub::fleet::metrics::ingest::stale
