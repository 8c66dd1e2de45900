#pragma once

// The parsed channel input as the channel validation takes it: the input's
// defaults put in for every field that has no value, the secrets moved into
// Secrets. The same defaults apply to a change.

#include "fleet/notifications/channels/validation.hpp"
#include "fleet/notifications/graphql/input.hpp"

namespace hub::fleet::notifications::graphql::form {

channels::Draft draft(input::ChannelShape shape);

}  // namespace hub::fleet::notifications::graphql::form
