/*
 * Keeps one watch channel whose value starts as a null pointer; publishing swaps the pointer, so
 * pictures already handed out stay valid.
 */
#include "fleet/vpn/feed.hpp"

namespace hub::fleet::vpn::feed {

Feed Feed::make() {
    return Feed(std::make_shared<runtime::WatchSender<Shared>>(Shared{}));
}

Shared Feed::latest() const {
    return sender_->borrow();
}

void Feed::publish(model::Picture picture) const {
    sender_->send(std::make_shared<const model::Picture>(std::move(picture)));
}

Watcher Feed::watch() const {
    return sender_->subscribe();
}

}  // namespace hub::fleet::vpn::feed
