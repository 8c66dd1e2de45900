#pragma once

// How a claimed outbox row ended when nothing went wrong on the hub's
// side, and the event-log entry of a notice given up: which channel, which
// notice, after how many tries and why, in the operator's words.

#include <optional>
#include <string_view>

#include "fleet/events/model.hpp"
#include "fleet/notifications/dispatch/failure.hpp"
#include "fleet/notifications/store/outbox.hpp"

namespace hub::fleet::notifications::dispatch::claimed {

struct Finished {
    enum class Kind {
        Delivered,   // sent; the row is marked sent
        Dropped,     // the channel is gone or the check no longer notifies it
        Failed,      // the try failed; the row was rescheduled or given up
        Unrecorded,  // back after five tries of which the last left no outcome
    };
    Kind kind = Kind::Delivered;
    std::optional<failure::Failure> failure;  // Failed
};

// A warning from the notification source, by the hub, with no device; its
// time is the one the give-up is written with, so the caller sets it. No
// failure: the last try left no outcome, so it is not counted.
events::NewEvent given_up(std::string_view channel_name, const Outbox& row,
                          const std::optional<failure::Failure>& last);

}  // namespace hub::fleet::notifications::dispatch::claimed
