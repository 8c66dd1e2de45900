/*
 * Runs one collection round at a time and carries what it learned into the next. The list read at
 * the start drives both phases: detection first, then collection, each through a FanOut of kWidth.
 * Results come back to the round's own coroutine, where finish alone turns them into changes of
 * kept_ and failing_. Those two maps are the only state between rounds, and tasks get copies of
 * it, so rounds of one Collector must not overlap.
 */
#include "fleet/metrics/collector/round.hpp"

#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "fleet/devices/store.hpp"
#include "fleet/events/events.hpp"
#include "fleet/events/process_log.hpp"
#include "fleet/metrics/collector/detection.hpp"
#include "fleet/metrics/collector/fan_out.hpp"
#include "fleet/metrics/collector/plan.hpp"

namespace hub::fleet::metrics::collector {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::metrics::collector"};

asio::awaitable<devices::Result<std::vector<devices::Device>>> list_devices(pg::Pool pool) {
    co_return co_await devices::list(std::move(pool));
}

// Writes one event in a transaction of its own. Both early returns before the commit leave the
// event unwritten, and the caller learns it from the error.
asio::awaitable<std::expected<void, events::Error>> write_event(
    std::shared_ptr<const Context> context, events::NewEvent event) {
    auto tx = co_await context->pool.begin();
    if (!tx) {
        co_return std::unexpected(events::Error{std::move(tx.error())});
    }
    events::AfterCommit signals(context->bus);
    auto recorded = co_await events::record(*tx, signals, event);
    if (!recorded) {
        co_return std::unexpected(std::move(recorded.error()));
    }
    auto done = co_await events::commit(*tx, signals);
    if (!done) {
        co_return std::unexpected(events::Error{std::move(done.error())});
    }
    co_return std::expected<void, events::Error>{};
}

}  // namespace

namespace round {

// A device's first failure is a warning and the repeats are debug lines, so a device that stays
// down does not fill the log each round.
void failed(DeviceId device, bool already_failing, const Failure& failure) {
    const std::string id = device.to_string();
    const std::string error = display(failure);
    if (already_failing) {
        logger.debug("the metrics collection failed again",
                     {{"domain", "metrics"}, {"device_id", id}, {"error", error}});
    } else {
        logger.warn("the metrics collection failed",
                    {{"domain", "metrics"}, {"device_id", id}, {"error", error}});
    }
}

void stopped(runtime::JoinError error) {
    logger.warn("a collection stopped early",
                {{"domain", "metrics"}, {"panicked", error == runtime::JoinError::Failed}});
}

void unlisted(const devices::Error& error) {
    const std::string text = devices::describe(error);
    logger.warn("the devices cannot be listed", {{"domain", "metrics"}, {"error", text}});
}

}  // namespace round

Steps Steps::real() {
    Steps s;
    s.list = &list_devices;
    s.detect = &detection::detect;
    s.collect = &collector::collect;
    return s;
}

Collector::Collector(std::shared_ptr<const Context> context, Steps steps)
    : context_(std::move(context)), steps_(std::move(steps)) {}

// Also run with an empty list, which clears both containers.
void Collector::keep_only(const std::vector<devices::Device>& devices) {
    std::unordered_set<DeviceId> listed;
    for (const auto& d : devices) {
        listed.insert(d.id);
    }
    std::erase_if(kept_, [&](const auto& entry) { return !listed.contains(entry.first); });
    std::erase_if(failing_, [&](const DeviceId& id) { return !listed.contains(id); });
}

asio::awaitable<void> Collector::detect(const std::vector<devices::Device>& listed) {
    std::vector<asio::awaitable<void>> asks;
    for (const auto& d : listed) {
        if (plan::awaiting_os(d)) {
            asks.push_back(steps_.detect(context_, d));
        }
    }
    // Most rounds may have nothing to detect; no fan is built for them.
    if (asks.empty()) {
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    FanOut<void> fan(ex, std::move(asks), kWidth);
    for (;;) {
        auto done = co_await fan.next();
        if (!done) {
            break;
        }
        // A detection that stopped early is only logged. The loop goes on, because the other
        // detections still have results to hand over.
        if (!*done) {
            round::stopped(done->error());
        }
    }
}

asio::awaitable<void> Collector::round() {
    auto listed = co_await steps_.list(context_->pool);
    if (!listed) {
        // Before "::" only namespaces and types are looked up, so the member function round does
        // not hide the namespace. Returning here leaves kept_ and failing_ as they were: a failed
        // listing must not look like an empty one.
        round::unlisted(listed.error());
        co_return;
    }
    // Detection works on copies, and the selection below reads the same list. A device whose
    // system is found now is therefore still Other here, and is collected from the next round on.
    co_await detect(*listed);
    std::vector<devices::Device> selected;
    for (const auto& d : *listed) {
        if (plan::is_collected(d)) {
            selected.push_back(d);
        }
    }
    // Must come before the empty check, or the last device to leave the selection would keep its
    // entries.
    keep_only(selected);
    if (selected.empty()) {
        co_return;
    }
    std::vector<asio::awaitable<Finished>> collections;
    for (const auto& d : selected) {
        std::optional<Kept> kept;
        if (auto it = kept_.find(d.id); it != kept_.end()) {
            // Copied, not moved out: if the collection fails or stops early, the entry in kept_ is
            // still there for the next round.
            kept = it->second;
        }
        collections.push_back(steps_.collect(context_, d, std::move(kept)));
    }
    auto ex = co_await asio::this_coro::executor;
    FanOut<Finished> fan(ex, std::move(collections), kWidth);
    for (;;) {
        auto done = co_await fan.next();
        if (!done) {
            break;
        }
        // Awaited before the next result is taken, so only one finish at a time changes the maps.
        co_await finish(std::move(*done));
    }
}

asio::awaitable<void> Collector::finish(runtime::JoinResult<Finished> done) {
    if (!done) {
        // The error carries no device id, so neither map can be touched.
        round::stopped(done.error());
        co_return;
    }
    Finished finished = std::move(*done);
    const DeviceId id = finished.device;
    const bool already_failing = failing_.contains(id);
    if (finished.outcome) {
        kept_.insert_or_assign(id, std::move(*finished.outcome));
        // The mark goes only once the recovery event is written. If the write fails, the device
        // stays marked and the next success tries again.
        if (already_failing && co_await report(finished, false)) {
            failing_.erase(id);
        }
        co_return;
    }
    const Failure& failure = finished.outcome.error();
    // A deleted device is no failure to report: its state goes without a log line or an event.
    if (failure.kind == Failure::Kind::DeviceDeleted) {
        failing_.erase(id);
        kept_.erase(id);
        co_return;
    }
    round::failed(id, already_failing, failure);
    if (auto it = kept_.find(id); it != kept_.end() && it->second.discovery) {
        // What was discovered stays but is marked, and the next round passes it to collect with
        // that mark.
        it->second.discovery->stale = true;
    }
    // The mirror of the recovery case: with the event unwritten the device stays unmarked, so the
    // next failure warns and tries the event again. Three failures in a row with a working
    // database give one event.
    if (!already_failing && co_await report(finished, true)) {
        failing_.insert(id);
    }
}

asio::awaitable<bool> Collector::report(const Finished& finished, bool failure) {
    events::NewEvent event;
    event.at = context_->clock->now();
    event.severity = failure ? events::Severity::Warning : events::Severity::Info;
    event.source = events::Source::Metrics;
    event.actor = events::ActorKind::Hub;
    event.device = events::EventDevice{finished.device, finished.name};
    event.message = std::string(failure ? kFailingMessage : kRecoveredMessage);
    auto written = co_await write_event(context_, std::move(event));
    if (!written) {
        const auto error = events::describe(written.error());
        logger.warn(
            "the metrics failure event cannot be written",
            {{"domain", "metrics"}, {"device_id", finished.device.to_string()}, {"error", error}});
        co_return false;
    }
    co_return true;
}

}  // namespace hub::fleet::metrics::collector
