#pragma once

// The one failure type of the VPN code: the status read of the hub's mesh
// node, the broker client, and the reader's inventory, check and warning
// steps. Each kind has a display text and a fault code for log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fleet/checks/error.hpp"
#include "fleet/devices/model.hpp"
#include "fleet/events/events.hpp"
#include "pg/error.hpp"

namespace hub::fleet::vpn {

// Why the broker refused a request, as its reply says it.
enum class Refusal {
    BadRequest,
    UnknownSite,
    RateLimited,
    NodeLimit,
    NotAllowed,
    Undone,
    HeadscaleFailed,
};

// The wire code: "bad-request", "unknown-site", ...
std::string_view code(Refusal r);
std::optional<Refusal> refusal_of(std::string_view code);

struct Error {
    enum class Kind {
        Request,
        Status,
        Refused,
        TooLong,
        Unreadable,
        NotInstalled,
        BrokerRefused,
        BrokerUnreadable,
        BrokerTimedOut,
        BrokerBusy,
        BrokerConnection,
        BrokerUntrusted,
        Devices,
        Checks,
        Events,
        Database,
    };
    Kind kind = Kind::Request;
    std::uint16_t status = 0;               // Status: the HTTP status code
    Refusal refusal = Refusal::BadRequest;  // BrokerRefused
    std::string detail;  // BrokerRefused: cleaned, at most 160 characters; BrokerUntrusted: why
    // The wrapped error of Devices, Checks, Events and Database.
    std::variant<std::monostate, devices::Error, checks::Error, events::Error, pg::Error> wrapped;

    static Error of(Kind k) {
        Error e;
        e.kind = k;
        return e;
    }
    static Error of_status(std::uint16_t code) {
        Error e = of(Kind::Status);
        e.status = code;
        return e;
    }
    static Error refused(Refusal r, std::string detail) {
        Error e = of(Kind::BrokerRefused);
        e.refusal = r;
        e.detail = std::move(detail);
        return e;
    }
    // The conversions: a failing call of these components is a VPN error.
    Error() = default;
    Error(devices::Error e) : kind(Kind::Devices), wrapped(std::move(e)) {}
    Error(checks::Error e) : kind(Kind::Checks), wrapped(std::move(e)) {}
    Error(events::Error e) : kind(Kind::Events), wrapped(std::move(e)) {}
    Error(pg::Error e) : kind(Kind::Database), wrapped(std::move(e)) {}
};

// "the LocalAPI proxy did not answer", ..., or the wrapped error's own text.
std::string display(const Error& e);
inline std::string describe(const Error& e) {
    return display(e);
}
// "request", "status", ..., "database".
std::string_view fault(const Error& e);
// "Status(502)", "BrokerRefused { refusal: RateLimited, detail: \"...\" }", ...
std::string debug(const Error& e);
// The wrapped error's own cause, for the process log; none for kinds 1 to 11.
std::optional<std::string> source(const Error& e);

}  // namespace hub::fleet::vpn
