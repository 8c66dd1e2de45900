#pragma once

// The account feed: a broadcast of the ids of accounts that changed and
// should be read again. Sending never waits; with nobody listening a signal
// is dropped, and a listener 64 signals behind loses the oldest.

#include <cstddef>

#include "ids.hpp"
#include "runtime/broadcast.hpp"

namespace hub::engine::sources {

class Feed {
  public:
    static constexpr std::size_t capacity = 64;

    static Feed make() { return Feed(runtime::BroadcastSender<ids::SourceAccountId>(capacity)); }

    void publish(const ids::SourceAccountId& account) const { sender_.send(account); }
    runtime::BroadcastReceiver<ids::SourceAccountId> subscribe() const {
        return sender_.subscribe();
    }
    // How many listen now.
    std::size_t listeners() const { return sender_.receiver_count(); }

  private:
    explicit Feed(runtime::BroadcastSender<ids::SourceAccountId> sender)
        : sender_(std::move(sender)) {}
    runtime::BroadcastSender<ids::SourceAccountId> sender_;
};

}  // namespace hub::engine::sources
