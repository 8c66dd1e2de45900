/*
 * Passes each call to one broadcast sender, which make creates with room for kSlots items.
 */
#include "fleet/metrics/feed.hpp"

#include <utility>

namespace hub::fleet::metrics::feed {

Feed Feed::make() {
    return Feed(runtime::BroadcastSender<MetricsAdded>(kSlots));
}

void Feed::publish(MetricsAdded item) const {
    sender_.send(std::move(item));
}

Receiver Feed::subscribe() const {
    return sender_.subscribe();
}

}  // namespace hub::fleet::metrics::feed
