/*
 * Turns what the scheduler noticed into event-log entries and works out the status a device shows
 * at a given time. The late report reads the check, then its device, builds an error event from
 * their names and passes it to the writer, which opens the transaction, records the event and
 * commits. The status query writes nothing: it gathers the device record, its checks' standings
 * and the maintenance targets, and leaves the verdict to the shared status rules. Errors travel as
 * values; only the late report turns them into a warning and false.
 */
#include "fleet/checks/scheduler/notices.hpp"

#include "fleet/checks/checks.hpp"
#include "fleet/checks/store.hpp"
#include "fleet/devices/store.hpp"
#include "fleet/maintenance/active.hpp"

namespace hub::fleet::checks::scheduler::notices {

// The switch has no default, so a compiler can point out a status added later; the last return
// covers a value outside the enum.
std::string_view status_word(Status s) {
    switch (s) {
        case Status::Up:
            return "Up";
        case Status::Down:
            return "Down";
        case Status::Degraded:
            return "Degraded";
        case Status::Maintenance:
            return "in maintenance";
        case Status::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

asio::awaitable<std::expected<void, events::Error>> write_event(
    std::shared_ptr<const attempt::Context> context, events::NewEvent event) {
    auto tx = co_await context->pool.begin();
    if (!tx) {
        co_return std::unexpected(events::Error{std::move(tx.error())});
    }
    // The context may carry no bus. A private one then takes the signals, so recording and
    // committing run the same way with or without listeners.
    events::AfterCommit signals(context->bus ? *context->bus : events::Bus(1));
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

asio::awaitable<bool> report_late(std::shared_ptr<const attempt::Context> context, Due due,
                                  Instant now) {
    auto check = co_await checks::get(context->pool, due.id);
    if (!check) {
        attempt::warn(due, "the late check cannot be read", describe(check.error()));
        co_return false;
    }
    auto device = co_await fleet::devices::get(context->pool, due.device_id);
    if (!device) {
        attempt::warn(due, "the late check cannot be read",
                      fleet::devices::describe(device.error()));
        co_return false;
    }
    events::NewEvent e;
    // Event times have their own duration type; if it is coarser than the scheduler's, the cast
    // drops the remainder.
    e.at = std::chrono::time_point_cast<events::Instant::duration>(now);
    e.severity = events::Severity::Error;
    e.source = events::Source::Check;
    e.actor = events::ActorKind::Hub;
    e.device = events::EventDevice{device->id, device->name};
    e.message =
        "Check " + check->name + " on " + device->name + " is late by more than 2 intervals";
    auto written = co_await write_event(context, std::move(e));
    if (!written) {
        attempt::warn(due, "the late check event cannot be written",
                      events::display(written.error()));
        co_return false;
    }
    co_return true;
}

asio::awaitable<std::expected<Status, Error>> device_status(pg::Pool pool, DeviceId device,
                                                            Instant now) {
    auto record = co_await fleet::devices::get(pool, device);
    if (!record) {
        // A missing device is reported as NotFound with its id, so that a caller can tell a
        // deleted device from a failed read.
        if (record.error().kind == fleet::devices::Error::Kind::NotFound) {
            Error e = Error::of(Error::Kind::NotFound);
            e.missing = Missing{device};
            co_return std::unexpected(std::move(e));
        }
        Error e = Error::of(Error::Kind::Devices);
        e.devices = std::move(record.error());
        co_return std::unexpected(std::move(e));
    }
    const std::vector<DeviceId> one{device};
    auto standings = co_await store::standings(pool, one);
    if (!standings) {
        co_return std::unexpected(std::move(standings.error()));
    }
    const maintenance::UtcInstant at = now;
    auto targets = co_await maintenance::active_targets(pool, at);
    if (!targets) {
        Error e = Error::of(Error::Kind::Maintenance);
        e.maintenance = std::move(targets.error());
        co_return std::unexpected(std::move(e));
    }
    // The record is moved out here, so nothing below may read it again.
    const std::vector<fleet::devices::Device> records{std::move(*record)};
    auto shown = status::by_device(one, *standings, records, *targets);
    auto found = shown.find(device);
    co_return found == shown.end() ? Status::Unknown : found->second;
}

}  // namespace hub::fleet::checks::scheduler::notices
