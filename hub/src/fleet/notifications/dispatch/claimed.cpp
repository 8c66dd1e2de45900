/*
 * Builds the event-log warning for a notice that is given up, from the outbox row, its payload and
 * the last failure, if there is one.
 */
#include "fleet/notifications/dispatch/claimed.hpp"

#include <fmt/format.h>

#include "fleet/notifications/template.hpp"

namespace hub::fleet::notifications::dispatch::claimed {

namespace {

// Test leaves the switch for the return at the end, which also answers a value outside the
// enumerators.
std::string_view kind_words(NotificationKind k) {
    switch (k) {
        case NotificationKind::Down:
            return "Down";
        case NotificationKind::Up:
            return "Up";
        case NotificationKind::StillDown:
            return "Still down";
        case NotificationKind::CertificateExpiry:
            return "certificate expiry";
        case NotificationKind::DomainExpiry:
            return "domain expiry";
        case NotificationKind::Test:
            break;
    }
    return "test";
}

}  // namespace

events::NewEvent given_up(std::string_view channel_name, const Outbox& row,
                          const std::optional<failure::Failure>& last) {
    const templates::Values values = templates::Values::from_payload(row.payload);
    std::string message = fmt::format("Notification channel {} gave up a {} notification",
                                      channel_name, kind_words(row.kind));
    // The payload may lack either name; the phrase is added only when both are there.
    if (values.check && values.device) {
        message += fmt::format(" for {} on {}", *values.check, *values.device);
    }
    // Without an outcome the last attempt is not counted: attempts 6 gives 5 tries, while 5 with a
    // failure stays 5. The test for zero keeps the unsigned subtraction from wrapping.
    const std::uint32_t tries = last || row.attempts == 0 ? row.attempts : row.attempts - 1;
    message += fmt::format(" after {} {}: ", tries, tries == 1 ? "try" : "tries");
    if (last) {
        message += stored(last->reason);
        if (last->code) {
            message += fmt::format(" {}", *last->code);
        }
    } else {
        message += "the outcome of the last try was not recorded";
    }
    message += ".";
    events::NewEvent e;
    e.severity = events::Severity::Warning;
    e.source = events::Source::Notification;
    e.actor = events::ActorKind::Hub;
    e.message = std::move(message);
    return e;
}

}  // namespace hub::fleet::notifications::dispatch::claimed
