/*
 * Gives a VPN error its texts: a sentence for display, a short fault code for log lines, a debug
 * form and the cause beneath it. The display and debug texts are chosen by kind, while source
 * looks only at which error is wrapped. The name tables are indexed by enum value, so they must
 * change together with the enums in the header.
 */
#include "fleet/vpn/error.hpp"

#include <fmt/format.h>

#include <array>

namespace hub::fleet::vpn {

namespace {

// Same order as Refusal: RateLimited is 2 and finds the third name.
constexpr std::array<std::string_view, 7> kRefusalNames{
    "BadRequest", "UnknownSite", "RateLimited",    "NodeLimit",
    "NotAllowed", "Undone",      "HeadscaleFailed"};

// Same order as Error::Kind: BrokerRefused is 6 and finds "broker_refused". A new kind needs an
// entry at the same position here and in kNames, and a larger size in both. If only the size
// grows, the missing entry is silently an empty view.
constexpr std::array<std::string_view, 16> kFaults{"request",
                                                   "status",
                                                   "refused",
                                                   "too_long",
                                                   "unreadable",
                                                   "broker_not_installed",
                                                   "broker_refused",
                                                   "broker_unreadable",
                                                   "broker_timed_out",
                                                   "broker_busy",
                                                   "broker_connection",
                                                   "broker_untrusted",
                                                   "devices",
                                                   "checks",
                                                   "events",
                                                   "database"};

constexpr std::array<std::string_view, 16> kNames{
    "Request",        "Status",       "Refused",          "TooLong",
    "Unreadable",     "NotInstalled", "BrokerRefused",    "BrokerUnreadable",
    "BrokerTimedOut", "BrokerBusy",   "BrokerConnection", "BrokerUntrusted",
    "Devices",        "Checks",       "Events",           "Database"};

std::size_t index(Error::Kind k) {
    return static_cast<std::size_t>(k);
}

}  // namespace

std::string display(const Error& e) {
    using K = Error::Kind;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new kind. The return after the switch serves only values outside the enum.
    switch (e.kind) {
        case K::Request:
            return "the LocalAPI proxy did not answer";
        case K::Status:
            return fmt::format("the LocalAPI proxy answered {}", e.status);
        case K::Refused:
            return "the LocalAPI proxy refused the request";
        case K::TooLong:
            return "the status reply is longer than 1 MiB";
        case K::Unreadable:
            return "the status reply is not the expected shape";
        case K::NotInstalled:
            return "the broker socket is not there";
        case K::BrokerRefused:
            // Shows the refusal's wire code, such as "bad-request", but not the broker's detail;
            // debug prints both.
            return fmt::format("the broker refused the request: {}", code(e.refusal));
        case K::BrokerUnreadable:
            return "the broker reply is empty, longer than 64 KiB or not the expected shape";
        case K::BrokerTimedOut:
            return "the broker did not answer in 65 seconds";
        case K::BrokerBusy:
            return "another broker call holds the turn";
        case K::BrokerConnection:
            return "the broker connection failed";
        case K::BrokerUntrusted:
            return fmt::format("the broker socket is not trusted: {}", e.detail);
        case K::Devices:
            if (const auto* d = std::get_if<devices::Error>(&e.wrapped)) {
                return devices::describe(*d);
            }
            // Reached when the kind is set without its wrapped error, as Error::of(Kind::Devices)
            // does: wrapped then holds monostate. The other wrapped kinds have the same kind of
            // fallback.
            return "database error";
        case K::Checks:
            if (const auto* c = std::get_if<checks::Error>(&e.wrapped)) {
                return checks::describe(*c);
            }
            return "database error";
        case K::Events:
            if (const auto* v = std::get_if<events::Error>(&e.wrapped)) {
                return events::display(*v);
            }
            return "the event store is unavailable";
        case K::Database:
            if (const auto* p = std::get_if<pg::Error>(&e.wrapped)) {
                return pg::describe(*p);
            }
            return "database error";
    }
    return "the LocalAPI proxy did not answer";
}

std::string_view fault(const Error& e) {
    return kFaults[index(e.kind)];
}

std::string debug(const Error& e) {
    const std::string_view name = kNames[index(e.kind)];
    switch (e.kind) {
        case Error::Kind::Status:
            return fmt::format("{}({})", name, e.status);
        case Error::Kind::BrokerRefused:
            // {:?} quotes and escapes the detail, so a quote or line break in it cannot blur where
            // it ends.
            return fmt::format("{} {{ refusal: {}, detail: {:?} }}", name,
                               kRefusalNames[static_cast<std::size_t>(e.refusal)], e.detail);
        case Error::Kind::Devices:
        case Error::Kind::Checks:
        case Error::Kind::Events:
        case Error::Kind::Database:
            return fmt::format("{}({})", name, display(e));
        // Bare name only: the detail of BrokerUntrusted shows up in display, not here.
        default:
            return std::string(name);
    }
}

// Looks one level below the wrapped error. A pg::Error wrapped directly gives nullopt, because
// display already prints its own text; so does an error with nothing wrapped.
std::optional<std::string> source(const Error& e) {
    if (const auto* d = std::get_if<devices::Error>(&e.wrapped)) {
        // Other device errors have no database error beneath them to report.
        if (d->kind == devices::Error::Kind::Database) {
            return pg::describe(d->database);
        }
        return std::nullopt;
    }
    if (const auto* c = std::get_if<checks::Error>(&e.wrapped)) {
        return checks::source(*c);
    }
    if (const auto* v = std::get_if<events::Error>(&e.wrapped)) {
        return pg::describe(v->database);
    }
    return std::nullopt;
}

}  // namespace hub::fleet::vpn
