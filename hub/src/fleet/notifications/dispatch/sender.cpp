/*
 * Carries one notice from stored channel data to its outcome. prepare does the work that needs no
 * network and stops at the first problem; send then hands the finished request to the egress call
 * for its kind and passes a failure on unchanged, so that retry can judge it.
 */
#include "fleet/notifications/dispatch/sender.hpp"

#include <utility>

#include "fleet/notifications/channels/settings.hpp"
#include "fleet/notifications/dispatch/outgoing.hpp"
#include "fleet/notifications/sealing.hpp"

namespace hub::fleet::notifications::dispatch::sender {

namespace {

Failure final(DeliveryReason r) {
    return Failure{r, std::nullopt, false};
}

// Everything before the network: settings, secrets, templates, request.
std::expected<outgoing::Outgoing, Failure> prepare(const credentials::vault::Vault& vault,
                                                   const Channel& channel,
                                                   const InstallationSettings& installation,
                                                   templates::Values values, NotificationKind kind,
                                                   Instant now) {
    auto settings = channels::from_stored(channel.kind, channel.settings);
    if (!settings) {
        return std::unexpected(final(DeliveryReason::SetupFailed));
    }
    std::optional<channels::Secrets> secrets;
    // A channel without secrets leaves this empty. outgoing accepts that for e-mail with no stored
    // password and refuses it for the HTTP kinds.
    if (channel.secrets) {
        auto opened = sealing::open(vault, channel.id, *settings, *channel.secrets);
        if (!opened) {
            return std::unexpected(final(DeliveryReason::SecretUnreadable));
        }
        secrets.emplace(std::move(*opened));
    }
    // A channel's own pair, or the installation's: never one of each.
    const bool own = channel.title_template && channel.body_template;
    const std::string& title = own ? *channel.title_template : installation.title_template;
    const std::string& body = own ? *channel.body_template : installation.body_template;
    // Rendering reads values, so it has to come before they are moved into the notice.
    auto rendered = templates::render(title, body, values);
    if (!rendered) {
        return std::unexpected(final(DeliveryReason::SetupFailed));
    }
    outgoing::Notice notice{std::move(values), std::move(*rendered), kind, now};
    return outgoing::outgoing(*settings, std::move(secrets), notice);
}

}  // namespace

// The arguments are taken by value and live in the coroutine's frame, but vault and egress are
// reached through this: the Sender must outlive the awaitable.
asio::awaitable<std::expected<void, Failure>> Sender::send(Channel channel,
                                                           InstallationSettings settings,
                                                           templates::Values values,
                                                           NotificationKind kind,
                                                           Instant now) const {
    auto request = prepare(*vault, channel, settings, std::move(values), kind, now);
    if (!request) {
        co_return std::unexpected(request.error());
    }
    // Starts out as a success with no status; one of the two branches below replaces it before it
    // is read.
    std::expected<egress::Sent, Failure> sent;
    if (auto* http = std::get_if<outgoing::HttpRequest>(&*request)) {
        auto going = egress.send_http(std::move(*http));
        sent = co_await std::move(going);
    } else {
        // Outgoing has two alternatives, so a request that is not HTTP is a mail and std::get does
        // not throw here.
        auto going = egress.send_mail(std::move(std::get<outgoing::MailRequest>(*request)));
        sent = co_await std::move(going);
    }
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    // The HTTP status of a success is dropped; callers learn a code only from a failure.
    co_return std::expected<void, Failure>{};
}

}  // namespace hub::fleet::notifications::dispatch::sender
