/*
 * Compares the presented key with the expected one and passes it to a one-shot channel on the
 * first check alone.
 */
#include "fleet/ssh/observer.hpp"

namespace hub::fleet::ssh::observer {

std::pair<Observer, runtime::OneshotReceiver<Presented>> Observer::expecting(
    std::optional<PublicKey> expected) {
    auto [sender, receiver] = runtime::oneshot<Presented>();
    return {Observer(std::move(expected), std::move(sender)), std::move(receiver)};
}

bool Observer::check(Presented presented) {
    // Compared before the report moves the key away; either key missing gives false.
    const bool expected = presented && expected_ && *presented == *expected_;
    if (report_) {
        report_->send(std::move(presented));
        report_.reset();
    }
    return expected;
}

}  // namespace hub::fleet::ssh::observer
