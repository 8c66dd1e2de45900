#pragma once

// The live stream of build job changes: whoever changed a job hands it here
// once its transaction has committed, and every `buildJobUpdated`
// subscription reads its own copy. Nothing of it is stored.

#include <cstddef>

#include "fleet/builds/model.hpp"
#include "runtime/broadcast.hpp"

namespace hub::fleet::builds::updates {

// How many updates the channel holds for a subscriber that has not read them.
inline constexpr std::size_t kSlots = 256;
// The most log text one update carries: its newest lines that fit.
inline constexpr std::size_t kLogBytes = 65536;

using Receiver = runtime::BroadcastReceiver<JobUpdate>;

// The update with only its newest lines whose texts total at most 64 KiB.
JobUpdate trimmed(JobUpdate update);

// The sending side; copies share one channel, which closes when the last
// copy goes.
class Updates {
  public:
    // A channel without subscribers: until one comes, updates are dropped.
    static Updates make();

    // Trims the update's lines and sends it to every current subscriber.
    // Never waits: a subscriber 256 updates behind loses the oldest.
    void publish(JobUpdate update) const;

    // Sees only what is published from now on.
    Receiver subscribe() const;

  private:
    explicit Updates(runtime::BroadcastSender<JobUpdate> sender) : sender_(std::move(sender)) {}

    runtime::BroadcastSender<JobUpdate> sender_;
};

}  // namespace hub::fleet::builds::updates
