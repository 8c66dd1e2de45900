#include "fleet/sessions/upgrade/not_opened.hpp"

namespace hub::fleet::sessions::upgrade {

void log_not_opened(const events::process_log::Logger& logger, const NotOpenedLine& line) {
    if (line.given_up) {
        // Nobody waits for the answer any more: the request's end, no fault
        // of the device's or the hub's.
        logger.info("request cancelled", {{"session", line.session}});
        return;
    }
    if (line.detail.empty()) {
        logger.warn(line.message, {{"session", line.session}, {"error", line.error}});
    } else {
        logger.warn(line.message,
                    {{"session", line.session}, {"error", line.error}, {"detail", line.detail}});
    }
}

}  // namespace hub::fleet::sessions::upgrade
