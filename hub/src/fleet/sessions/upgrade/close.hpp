#pragma once

// How a relay session's end reaches the browser and the records: the
// WebSocket close code of each end reason, and the end the registry's
// signal stands for.

#include <cstdint>

#include "fleet/sessions/end/cause.hpp"
#include "fleet/sessions/live.hpp"
#include "fleet/sessions/model.hpp"

namespace hub::fleet::sessions::upgrade {

using End = end::cause::End;

// 1000 for the ends in the normal run of things, 1001 for the hub's stop,
// 1002 for refused input, 1011 for failures of the far side; the hub's own
// 4001 (host key), 4002 (timeout) and 4003 (server certificate).
std::uint16_t close_code(EndReason reason);

// An end nobody asked for through the API.
End ended(EndReason reason);
// The end the registry signalled, with the operator who asked for it.
End end_of(live::EndCause cause);

}  // namespace hub::fleet::sessions::upgrade
