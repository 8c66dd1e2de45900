#pragma once

// The one failure of the hub's client of the link agent's control socket,
// with the text operators and logs see for each.

#include <string>
#include <string_view>

#include "fleet/link/model.hpp"

namespace hub::fleet::link {

struct Error {
    enum class Kind { Off, NotRunning, Exposed, TimedOut, Connection, Unreadable, Refused };
    Kind kind = Kind::Connection;
    // `Exposed` only: one of the fixed reason texts (static storage).
    std::string_view reason;
    // `Refused` only.
    model::Refusal refusal = model::Refusal::Other;

    static Error of(Kind k) { return Error{k, {}, model::Refusal::Other}; }
    static Error exposed(std::string_view reason) { return Error{Kind::Exposed, reason, {}}; }
    static Error refused(model::Refusal r) { return Error{Kind::Refused, {}, r}; }

    friend bool operator==(const Error&, const Error&) = default;
};

// "the hub has no link control socket", ..., "the link refused the request:
// device_unknown".
std::string display(const Error& e);
// The variant's name, with the reason or the refusal's name for `Exposed`
// and `Refused`: "Refused(DeviceUnknown)".
std::string debug(const Error& e);

}  // namespace hub::fleet::link
