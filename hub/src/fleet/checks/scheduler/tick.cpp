/*
 * Carries out one scheduler pass in a fixed order: seed the device statuses, reap finished
 * attempts, settle devices whose status may have changed, then report late checks and start the
 * due ones. Finished attempts and new beats both feed pending_, which settle_devices empties by
 * comparing each device with the last status in statuses_ and writing an event on a difference.
 * running_ ties a task to its check, so a check is not started again before its attempt is reaped.
 * A failed read or write is logged and left for a later pass.
 */
#include "fleet/checks/scheduler/tick.hpp"

#include <unordered_set>

#include "fleet/checks/checks.hpp"
#include "fleet/checks/scheduler/notices.hpp"
#include "fleet/checks/store.hpp"
#include "fleet/checks/store/writes.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/events/process_log.hpp"

namespace hub::fleet::checks::scheduler {

namespace {

constexpr events::process_log::Logger logger{"pelko_hub::fleet::checks::scheduler"};

void warned(std::optional<DeviceId> device, std::string_view message, std::string_view error) {
    const std::string id = device ? device->to_string() : std::string("none");
    logger.warn(message, {{"domain", "checks"}, {"device_id", id}, {"error", error}});
}

// The attempt task's frame owns the permit: it is given back when the task
// ends, before the scheduler reaps it.
asio::awaitable<attempt::Finished> attempt_task(AttemptBody body,
                                                std::shared_ptr<const attempt::Context> context,
                                                Due due, Permits::Permit permit, Instant at) {
    (void)permit;
    // The body stays in this frame until its coroutine has ended, so a callable with captures
    // remains alive while the coroutine may still use them.
    auto running = body(std::move(context), std::move(due), at);
    co_return co_await std::move(running);
}

}  // namespace

std::optional<Permits::Permit> Permits::try_acquire() const {
    std::int32_t n = free_->load();
    while (n > 0) {
        // A failed exchange reloads n, so the loop tries again with the current count and gives up
        // only at zero. The count is therefore never taken below zero by two callers at once.
        if (free_->compare_exchange_weak(n, n - 1)) {
            return Permit(free_);
        }
    }
    return std::nullopt;
}

Scheduler::Scheduler(asio::any_io_executor ex, std::shared_ptr<const attempt::Context> context,
                     std::uint32_t batch_limit, std::int32_t permits, AttemptBody body)
    : context_(std::move(context)),
      body_(std::move(body)),
      permits_(permits),
      attempts_(std::move(ex)),
      batch_limit_(batch_limit) {}

void Scheduler::make_pending(const DeviceId& device, Instant at) {
    // An entry already there keeps its instant, so new beats do not bring forward a device that
    // waits for its retry. settle assigns with [] instead, because it has to move the instant.
    pending_.try_emplace(device, at);
}

void Scheduler::start(Due due, Permits::Permit permit, Instant now) {
    // Copied out first, because due is moved into the task below.
    const CheckId check = due.id;
    const std::uint64_t task = attempts_.spawn_tracked(
        attempt_task(body_, context_, std::move(due), std::move(permit), now));
    running_.emplace(task, check);
}

void Scheduler::finish(std::uint64_t task, runtime::JoinResult<attempt::Finished> result,
                       Instant now) {
    std::optional<CheckId> check;
    // The entry goes whether the attempt succeeded or not; left behind, it would keep the check
    // busy for good.
    if (auto found = running_.find(task); found != running_.end()) {
        check = found->second;
        running_.erase(found);
    }
    if (!result) {
        const std::string id = check ? check->to_string() : std::string("none");
        logger.error("a check attempt failed", {{"domain", "checks"}, {"check_id", id}});
        return;
    }
    if (result->next_due) {
        make_pending(result->device, now);
        // The check leaves the watchdog only when its new due time is no longer late, so one that
        // is still behind is not reported a second time. tick sets started_at_ before it reaps,
        // which makes the dereference valid here.
        if (!schedule::is_late(result->next_due, result->interval_seconds, *started_at_, now)) {
            watchdog_.erase(result->check);
        }
    }
}

asio::awaitable<bool> Scheduler::read_statuses(std::vector<DeviceId> devices, Instant now) {
    const uptime::Instant at = now;
    auto read = co_await checks::statuses(context_->pool, at, std::move(devices));
    if (!read) {
        warned(std::nullopt, "the device statuses cannot be read", describe(read.error()));
        co_return false;
    }
    for (const auto& [device, status] : *read) {
        // A status already known is kept: overwriting it would hide the change from settle, and no
        // event would be written.
        statuses_.try_emplace(device, status);
    }
    co_return true;
}

asio::awaitable<void> Scheduler::collect_beaten(Instant now) {
    // The first call only marks the starting point, since the statuses were read earlier in the
    // same pass.
    if (!beats_read_at_) {
        beats_read_at_ = now;
        co_return;
    }
    // The reads overlap: after one at 12:00:10 the next asks from 12:00:05. A device found twice
    // costs one more comparison in settle, not a second event.
    auto beaten =
        co_await store::devices_beaten_since(context_->pool, *beats_read_at_ - schedule::kMargin);
    if (!beaten) {
        warned(std::nullopt, "the devices with new beats cannot be read", describe(beaten.error()));
        co_return;
    }
    for (const DeviceId& d : *beaten) {
        make_pending(d, now);
    }
    // Moved on only after a successful read, so the next pass covers the span of a failed one as
    // well.
    beats_read_at_ = now;
}

asio::awaitable<void> Scheduler::settle(DeviceId device, Instant now) {
    auto shown = co_await notices::device_status(context_->pool, device, now);
    if (!shown) {
        // The device is gone, so both maps forget it; a retry would find nothing.
        if (shown.error().kind == Error::Kind::NotFound) {
            statuses_.erase(device);
            pending_.erase(device);
            co_return;
        }
        warned(device, "the device status cannot be read", describe(shown.error()));
        pending_[device] = now + schedule::kMargin;
        co_return;
    }
    // An unchanged status ends here without an event. A device with no known status goes on as if
    // it had changed.
    if (auto known = statuses_.find(device); known != statuses_.end() && known->second == *shown) {
        pending_.erase(device);
        co_return;
    }
    auto record = co_await fleet::devices::get(context_->pool, device);
    if (!record) {
        if (record.error().kind == fleet::devices::Error::Kind::NotFound) {
            statuses_.erase(device);
            pending_.erase(device);
            co_return;
        }
        warned(device, "the device cannot be read", fleet::devices::describe(record.error()));
        pending_[device] = now + schedule::kMargin;
        co_return;
    }
    const Status status = *shown;
    events::NewEvent e;
    e.at = std::chrono::time_point_cast<events::Instant::duration>(now);
    e.severity = status == Status::Down       ? events::Severity::Error
                 : status == Status::Degraded ? events::Severity::Warning
                                              : events::Severity::Info;
    e.source = events::Source::Check;
    e.actor = events::ActorKind::Hub;
    e.device = events::EventDevice{record->id, record->name};
    e.message = record->name + " is " + std::string(notices::status_word(status));
    // The event is written before the signal is published and the status remembered. When the
    // write fails the old status stays in statuses_, so the retry 5 seconds later still sees the
    // change.
    auto written = co_await notices::write_event(context_, std::move(e));
    if (!written) {
        warned(device, "the status change event cannot be written",
               events::display(written.error()));
        pending_[device] = now + schedule::kMargin;
        co_return;
    }
    if (context_->bus) {
        context_->bus->publish(events::Signal{events::Signal::DeviceStatus{
            device, status, std::chrono::time_point_cast<events::Instant::duration>(now)}});
    }
    statuses_[device] = status;
    pending_.erase(device);
}

asio::awaitable<void> Scheduler::settle_devices(Instant now) {
    // The ready devices are copied out first, because settle erases from pending_ and would
    // invalidate a running iteration.
    std::vector<DeviceId> ready;
    for (const auto& [device, at] : pending_) {
        if (at <= now) {
            ready.push_back(device);
        }
    }
    for (const DeviceId& device : ready) {
        co_await settle(device, now);
    }
}

asio::awaitable<void> Scheduler::tick(Instant now, Rng& rng) {
    if (!started_at_) {
        started_at_ = now;
    }
    // An unset beats_read_at_ also means that seeding has not succeeded. Both early returns below
    // leave it unset, so the next pass seeds again, while started_at_ keeps the instant of the
    // first pass.
    if (!beats_read_at_) {
        auto all = co_await fleet::devices::list(context_->pool);
        if (!all) {
            warned(std::nullopt, "the devices cannot be read",
                   fleet::devices::describe(all.error()));
            co_return;
        }
        std::vector<DeviceId> ids;
        for (const auto& d : *all) {
            ids.push_back(d.id);
        }
        const bool seeded = co_await read_statuses(std::move(ids), now);
        if (!seeded) {
            co_return;
        }
    }
    // Reaping comes before the due checks are read, so the checks of finished attempts are no
    // longer busy in this pass.
    while (auto reaped = attempts_.try_reap()) {
        finish(reaped->first, std::move(reaped->second), now);
    }
    co_await collect_beaten(now);
    co_await settle_devices(now);

    auto due = co_await store::due(context_->pool, now, batch_limit_);
    if (!due) {
        warned(std::nullopt, "the due checks cannot be read", describe(due.error()));
        co_return;
    }
    // Devices not seen before get their status read before an attempt starts, so that settle has
    // something to compare the outcome with. seen keeps a device with several due checks from
    // being listed twice.
    std::vector<DeviceId> unknown;
    std::unordered_set<DeviceId> seen;
    for (const Due& d : *due) {
        if (!statuses_.contains(d.device_id) && seen.insert(d.device_id).second) {
            unknown.push_back(d.device_id);
        }
    }
    if (!unknown.empty()) {
        const bool seeded = co_await read_statuses(std::move(unknown), now);
        if (!seeded) {
            co_return;
        }
    }
    // A full batch may have left out due checks, so an id missing from it proves nothing. With a
    // limit of 256, 255 rows are the complete list and 256 may not be.
    if (due->size() < batch_limit_) {
        std::vector<CheckId> ids;
        for (const Due& d : *due) {
            ids.push_back(d.id);
        }
        watchdog_.retain(ids);
    }
    std::unordered_set<CheckId> busy;
    for (const auto& [task, check] : running_) {
        busy.insert(check);
    }
    for (Due& d : *due) {
        // insert comes last, so only a check that is late enters the watchdog, and one already
        // reported fails the condition. This stands before the busy test so that a check held up
        // by its own long attempt is reported too.
        if (d.next_due_at &&
            schedule::is_late(d.next_due_at, d.interval_seconds, *started_at_, now) &&
            watchdog_.insert(d.id)) {
            const bool reported = co_await notices::report_late(context_, d, now);
            if (!reported) {
                // Taken out again so that the next pass repeats the report.
                watchdog_.erase(d.id);
            }
        }
        if (busy.contains(d.id)) {
            continue;
        }
        if (schedule::needs_new_due(d, *started_at_)) {
            const Instant next = schedule::new_due(d, now, rng);
            auto stored =
                co_await store::writes::set_next_due(context_->pool, d.id, d.next_due_at, next);
            if (!stored) {
                attempt::warn(d, "the new due time cannot be stored", describe(stored.error()));
            }
            // The check is not started in this pass, even when the drawn offset is 0; it waits for
            // a later read of the due checks.
            continue;
        }
        auto permit = permits_.try_acquire();
        if (!permit) {
            // The loop goes on without a permit, because the remaining rows may still need a late
            // report or a new due time. The skipped check keeps its due time.
            continue;
        }
        busy.insert(d.id);
        start(std::move(d), std::move(*permit), now);
    }
}

}  // namespace hub::fleet::checks::scheduler
