#pragma once

// The rules of an SMTP e-mail channel: the server, sender and recipients in
// the clear, the sign-in password sealed; and the one reader of mailboxes,
// which the mail builder uses as well, so a saved address always builds.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/notifications/channels/validation.hpp"

namespace hub::fleet::notifications::channels::email {

inline constexpr std::size_t kMailboxLimit = 320;

// One RFC 5322 mailbox: an addr-spec, or a name-addr (an optional display
// name and the address in angle brackets). Comments are allowed and dropped.
struct Mailbox {
    std::optional<std::string> display_name;  // quoted pairs undone
    std::string local;                        // as written, quotes included
    std::string domain;                       // as written, brackets included
    std::string address() const { return local + "@" + domain; }
};

// Nothing for more than 320 bytes, a control character or anything that is
// not exactly one mailbox.
std::optional<Mailbox> parse_mailbox(std::string_view text);
bool is_mailbox(std::string_view text);

struct Checked {
    std::uint16_t port = 0;
    std::optional<std::string> username;
};

// Appends the problems of host, port, user name, sender and recipients;
// nothing when the port or the user name failed.
std::optional<Checked> checked_settings(const EmailDraft& draft, Problems& errors);

// Nothing, or the problem at "settings.email.password".
std::optional<FieldError> checked_password(const Secret& password);

// The outcome, or the one problem that a password needs a user name.
std::expected<Outcome, Problems> outcome(const EmailDraft& draft, Checked checked,
                                         std::optional<Secret> password, Touched touched);

std::expected<Outcome, Problems> new_channel(EmailDraft draft);
std::expected<Outcome, Problems> change(const EmailSettings& stored, Kept kept, EmailDraft draft);

}  // namespace hub::fleet::notifications::channels::email
