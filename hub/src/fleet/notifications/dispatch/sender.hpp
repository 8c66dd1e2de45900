#pragma once

// One delivery try of one notice to one channel: the stored settings read,
// the sealed secrets opened, the channel's or the installation's templates
// rendered, the request built and carried out through the egress guard
// within its 8 seconds. It writes nothing: its callers log the try.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "fleet/credentials/vault.hpp"
#include "fleet/notifications/dispatch/failure.hpp"
#include "fleet/notifications/egress.hpp"
#include "fleet/notifications/model.hpp"
#include "fleet/notifications/template.hpp"

namespace hub::fleet::notifications::dispatch::sender {

namespace asio = boost::asio;
using failure::Failure;

// Immutable; any number of tries use one at the same time.
struct Sender {
    std::shared_ptr<const credentials::vault::Vault> vault;
    egress::Egress egress;

    // Success, or the failure with its reason, code and transient mark;
    // `now` dates an e-mail. Bad stored data (settings, secrets, templates)
    // fails before any traffic.
    asio::awaitable<std::expected<void, Failure>> send(Channel channel,
                                                       InstallationSettings settings,
                                                       templates::Values values,
                                                       NotificationKind kind, Instant now) const;
};

}  // namespace hub::fleet::notifications::dispatch::sender
