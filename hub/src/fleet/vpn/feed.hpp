#pragma once

// The newest VPN picture for everyone who shows it: the reader publishes
// each new one, the `vpn` query reads it and every `vpnChanged`
// subscription watches it. Pictures are shared, never copied or changed.

#include <memory>

#include "fleet/vpn/model.hpp"
#include "runtime/watch.hpp"

namespace hub::fleet::vpn::feed {

using Shared = std::shared_ptr<const model::Picture>;
// Sees only the newest picture at the time it looks.
using Watcher = runtime::WatchReceiver<Shared>;

// Copies share one feed; it closes when the last copy goes.
class Feed {
  public:
    // No picture until the first publish.
    static Feed make();

    // The newest picture, or null.
    Shared latest() const;
    // Replaces the newest picture and wakes every watcher; never fails.
    void publish(model::Picture picture) const;
    // A watcher that counts the picture held now as seen.
    Watcher watch() const;

  private:
    explicit Feed(std::shared_ptr<runtime::WatchSender<Shared>> sender)
        : sender_(std::move(sender)) {}
    std::shared_ptr<runtime::WatchSender<Shared>> sender_;
};

}  // namespace hub::fleet::vpn::feed
