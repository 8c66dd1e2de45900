#pragma once

// The hub's judge of the host key one SSH connection presents: it answers
// yes only for the key the hub expects, and reports what it was shown, once,
// to whoever opened the connection.

#include <optional>
#include <utility>

#include "fleet/trust/public_key.hpp"
#include "runtime/oneshot.hpp"

namespace hub::fleet::ssh::observer {

using trust::public_key::PublicKey;

// What the server presented: its key, or none when it was no key the hub
// can read.
using Presented = std::optional<PublicKey>;

class Observer {
  public:
    // The observer of one connection and the receiving end of its report. A
    // connection that ends before any key was presented drops the sender,
    // and the report closes without a value.
    static std::pair<Observer, runtime::OneshotReceiver<Presented>> expecting(
        std::optional<PublicKey> expected);

    // Spelled out: GCC 12 can copy a class with an implicit move constructor
    // bitwise when a temporary of it spans a co_await.
    Observer(Observer&& o) noexcept
        : expected_(std::move(o.expected_)), report_(std::move(o.report_)) {}
    Observer& operator=(Observer&& o) noexcept {
        expected_ = std::move(o.expected_);
        report_ = std::move(o.report_);
        return *this;
    }

    // Takes the presented key (none when unreadable), reports it if nothing
    // was reported yet, and tells whether the connection may go on.
    bool check(Presented presented);

  private:
    Observer(std::optional<PublicKey> expected, runtime::OneshotSender<Presented> report)
        : expected_(std::move(expected)), report_(std::move(report)) {}

    std::optional<PublicKey> expected_;
    std::optional<runtime::OneshotSender<Presented>> report_;
};

}  // namespace hub::fleet::ssh::observer
