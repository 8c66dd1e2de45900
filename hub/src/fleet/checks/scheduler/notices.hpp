#pragma once

// What the scheduler tells the operator on its own: a check that fell more
// than two intervals behind, and a device whose shown status changed. Each
// is one event-log entry in a short transaction of its own; its bus signal
// goes out after the commit.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "fleet/checks/error.hpp"
#include "fleet/checks/scheduler/attempt.hpp"
#include "fleet/checks/status.hpp"
#include "fleet/events/events.hpp"

namespace hub::fleet::checks::scheduler::notices {

namespace asio = boost::asio;
using hub::status::Status;

// "Up", "Down", "Degraded", "in maintenance", "Unknown"
std::string_view status_word(Status s);

asio::awaitable<std::expected<void, events::Error>> write_event(
    std::shared_ptr<const attempt::Context> context, events::NewEvent event);

// Writes the late check event; false (after a warning) when the check or
// its device cannot be read or the event cannot be written.
asio::awaitable<bool> report_late(std::shared_ptr<const attempt::Context> context, Due due,
                                  Instant now);

// The device's shown status now, from its record, its checks' standings and
// the windows in force; Unknown when the rules give it none.
asio::awaitable<std::expected<Status, Error>> device_status(pg::Pool pool, DeviceId device,
                                                            Instant now);

}  // namespace hub::fleet::checks::scheduler::notices
