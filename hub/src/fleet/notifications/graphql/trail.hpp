#pragma once

// The audit entries of channel changes. A change records the channel's
// non-secret fields (only those that changed, for an update) and of its
// secrets only the names of the fields it sealed or removed.

#include <boost/json/object.hpp>

#include "fleet/events/trail.hpp"
#include "fleet/notifications/channels/validation.hpp"
#include "fleet/notifications/graphql/node.hpp"

namespace hub::fleet::notifications::graphql::trail {

// `name`, `kind`, `onByDefault`, `settings` (the stored form) and
// `template` (null unless both texts are stored).
boost::json::object fields(const ChannelNode& channel);
// `sealedSet` and `sealedCleared`, each only when its list is not empty.
void add_touched(boost::json::object& change, const channels::Touched& touched);
// The members of `after` that `before` lacks or holds with another value.
boost::json::object differing(const boost::json::object& before, const boost::json::object& after);

events::TrailEntry created(const ChannelNode& channel, const channels::Touched& touched);
events::TrailEntry updated(const ChannelNode& before, const ChannelNode& after,
                           const channels::Touched& touched);
// Only the name and kind, so that a channel whose settings cannot be read
// can still go.
events::TrailEntry deleted(const Channel& channel);
// A test notice: `name`, `ok`, `reason` (the word, or null) and `code`.
events::TrailEntry tested(const Channel& channel, const Delivery& delivery);

}  // namespace hub::fleet::notifications::graphql::trail
