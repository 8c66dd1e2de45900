#pragma once

// The line of a far side whose opening failed (the terminal's, the
// tunnel's): a warning with the failure's words, or, where a store's
// database wait was given up (its client went away, or its session ended
// first), the request's end as the rest of the hub writes it.

#include <string_view>

#include "fleet/events/process_log.hpp"

namespace hub::fleet::sessions::upgrade {

struct NotOpenedLine {
    std::string_view message;  // "the terminal did not open"
    std::string_view session;
    std::string_view error;   // the failure's text
    std::string_view detail;  // a store's error, or empty
    bool given_up = false;
};

// `message` at WARN with the session, the error and any detail; for a wait
// given up, the info line "request cancelled" with the session, and no
// failure.
void log_not_opened(const events::process_log::Logger& logger, const NotOpenedLine& line);

}  // namespace hub::fleet::sessions::upgrade
