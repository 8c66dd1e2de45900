/*
 * Cuts each job update to its newest log lines before sending it, so that one update's log text
 * stays bounded for every subscriber.
 */
#include "fleet/builds/updates.hpp"

#include <iterator>
#include <utility>

namespace hub::fleet::builds::updates {

JobUpdate trimmed(JobUpdate update) {
    std::size_t total = 0;
    std::size_t keep_from = update.log_lines.size();
    while (keep_from > 0) {
        // Counts from the newest line back: of texts of 40000, 30000 and 20000 bytes the last two
        // stay, as 90000 exceeds 65536. A newest line over the limit leaves none.
        const std::size_t next = total + update.log_lines[keep_from - 1].text.size();
        if (next > kLogBytes) {
            break;
        }
        total = next;
        --keep_from;
    }
    if (keep_from > 0) {
        update.log_lines.erase(update.log_lines.begin(),
                               update.log_lines.begin() + static_cast<std::ptrdiff_t>(keep_from));
    }
    return update;
}

Updates Updates::make() {
    return Updates(runtime::BroadcastSender<JobUpdate>(kSlots));
}

void Updates::publish(JobUpdate update) const {
    sender_.send(trimmed(std::move(update)));
}

Receiver Updates::subscribe() const {
    return sender_.subscribe();
}

}  // namespace hub::fleet::builds::updates
