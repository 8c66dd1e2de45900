#pragma once

// How a relay's session ended: who ended it (when an operator did), why,
// and the event-log text, which by default is the fixed sentence of the
// reason and protocol. Also the judgement of a failed read of the client's
// WebSocket: unreadable input, or the client going away.

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/events/model.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/model.hpp"

namespace hub::fleet::sessions::end::cause {

enum class RelayCause {
    Operator,
    RemoteClosed,
    GatewayError,
    AuthFailed,
    HostKeyMismatch,
    ServerCertificateMismatch,
    Timeout,
    HubShutdown,
    ProtocolError,
};

EndReason reason_of(RelayCause cause);
RelayCause cause_of(EndReason reason);
// Info for ends in the normal run of things, warning for failures, error
// for a key or certificate that is not the accepted one.
events::Severity severity_of(RelayCause cause);

struct End {
    std::optional<live::ActingOperator> actor;
    EndReason reason = EndReason::RemoteClosed;
    // The event text when it is not the reason's own sentence.
    std::optional<std::string> text;
};

// The sentence of an end for the event log, by reason and protocol.
std::string end_text(EndReason reason, Protocol protocol);
// "The hub's tunnel stopped unexpectedly and closed the SSH session."
std::string stopped_text(Protocol protocol);
// The event text of `end` for a session of `protocol`.
std::string message_of(const End& end, Protocol protocol);

// A read that failed on a message or frame over the reader's limits or on
// a text message that is not UTF-8 is a protocol error; anything else (a
// reset, a close, another violation, another kind of error) means the
// client went away.
RelayCause unreadable(boost::system::error_code error);

}  // namespace hub::fleet::sessions::end::cause
