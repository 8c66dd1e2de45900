// What an operator types into a notification channel, and a channel's stored
// settings document: a mailbox that is accepted builds again from its
// address, alone and in angle brackets; an Apprise URL that is permitted has
// no space or comma; a settings document that reads writes back as itself.
//
// The input goes whole through the mailbox and Apprise URL rules, and as a
// JSON text through the settings reader of each kind.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "fleet/notifications/channels/apprise_url.hpp"
#include "fleet/notifications/channels/email.hpp"
#include "fleet/notifications/channels/settings.hpp"
#include "support/check.hpp"

namespace {

using namespace hub::fleet::notifications;
using pelko::fuzz::require;

void mailbox(std::string_view text) {
    auto m = channels::email::parse_mailbox(text);
    if (!m) {
        return;
    }
    require(text.size() <= channels::email::kMailboxLimit, "a mailbox is at most 320 bytes", text);
    const std::string address = m->address();
    auto alone = channels::email::parse_mailbox(address);
    require(alone && alone->address() == address, "an accepted address builds alone", address);
    // The brackets count towards the mailbox's bound: an address within two
    // bytes of it is a mailbox only alone.
    auto bracketed = channels::email::parse_mailbox("<" + address + ">");
    require(address.size() + 2 > channels::email::kMailboxLimit ||
                (bracketed && bracketed->address() == address),
            "an accepted address builds in brackets", address);
}

void apprise(std::string_view text) {
    if (channels::apprise_url::permitted(text) != channels::apprise_url::Verdict::Permitted) {
        return;
    }
    require(text.find_first_of(" ,") == std::string_view::npos,
            "a permitted URL has no space or comma", text);
    require(text.find("://") != std::string_view::npos, "a permitted URL names its service", text);
}

void settings(std::string_view text) {
    boost::json::error_code ec;
    const boost::json::value document = boost::json::parse(text, ec);
    if (ec) {
        return;
    }
    for (ChannelKind kind :
         {ChannelKind::Webhook, ChannelKind::Ntfy, ChannelKind::Email, ChannelKind::Apprise}) {
        auto read = channels::from_stored(kind, document);
        if (!read) {
            continue;
        }
        require(channels::kind_of(*read) == kind, "the row's kind picks the record", text);
        const auto written = channels::to_stored(*read);
        auto again = channels::from_stored(kind, written);
        require(again && *again == *read, "what is read writes back as itself",
                boost::json::serialize(written));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = pelko::fuzz::text(data, size);
    mailbox(input);
    apprise(input);
    settings(input);
    return 0;
}
