#pragma once

// The e-mail message of a notice: the headers From, Subject, Content-Type,
// To, Content-Transfer-Encoding and Date in that order (no Message-ID, no
// MIME-Version), non-ASCII header text as RFC 2047 encoded words, and the
// body as 7bit, quoted-printable or base64, whichever suits its text. The
// envelope comes from the From and To addresses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/notifications/model.hpp"

namespace hub::fleet::notifications::dispatch::mail {

struct Message {
    std::string sender;                   // the From address
    std::vector<std::string> recipients;  // the To addresses, in order
    std::string data;                     // the whole message, CR LF line ends
};

// True when every byte is ASCII: an envelope address that is not needs
// SMTPUTF8, a message that is not needs BODY=8BITMIME.
bool is_ascii(std::string_view text);

// Nothing when the sender or a recipient is not one mailbox, or there is no
// recipient. The subject and body are used as given (the caller cleans
// them); the body's line feeds become CR LF.
std::optional<Message> build(std::string_view from, const std::vector<std::string>& to,
                             std::string_view subject, std::string_view body, Instant date);

}  // namespace hub::fleet::notifications::dispatch::mail
