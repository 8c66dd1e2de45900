#pragma once

// The live feed of newly stored samples: the agent push and the collector
// publish what each write added for a device, and every `metricsAdded`
// subscription reads its own copy. Nothing of it is stored.

#include <cstddef>

#include "fleet/metrics/model.hpp"
#include "runtime/broadcast.hpp"

namespace hub::fleet::metrics::feed {

// How many items the feed holds for a subscriber that has not read them.
inline constexpr std::size_t kSlots = 256;

using Receiver = runtime::BroadcastReceiver<MetricsAdded>;

// The sending side; copies share one channel, which closes when the last
// copy goes.
class Feed {
  public:
    // A feed without subscribers.
    static Feed make();

    // Never waits: with nobody subscribed the item is dropped, and a
    // subscriber that fell 256 items behind loses the oldest.
    void publish(MetricsAdded item) const;

    // Sees only what is published from now on.
    Receiver subscribe() const;

  private:
    explicit Feed(runtime::BroadcastSender<MetricsAdded> sender) : sender_(std::move(sender)) {}

    runtime::BroadcastSender<MetricsAdded> sender_;
};

}  // namespace hub::fleet::metrics::feed
