// What an SMTP server sends, read reply by reply as the notification
// client reads it: each reply takes at least one byte and no more than
// there is, carries a code of 200 to 599 and at most the line limits, and
// reading its extensions never fails. The same bytes as a message body,
// dot-stuffed, end with the one end marker and use CR LF line ends only.

#include <cstdint>
#include <string>
#include <string_view>

#include "fleet/notifications/egress/reply.hpp"
#include "support/check.hpp"

namespace {

namespace smtp = hub::fleet::notifications::egress::smtp;
using pelko::fuzz::require;

void replies(std::string_view bytes) {
    std::string_view rest = bytes;
    for (;;) {
        auto step = smtp::read_reply(rest);
        auto* parsed = std::get_if<smtp::Parsed>(&step);
        if (!parsed) {
            return;
        }
        require(parsed->consumed > 0 && parsed->consumed <= rest.size(),
                "a reply takes some of the bytes and no more", bytes);
        require(parsed->reply.code >= 200 && parsed->reply.code <= 599, "a code of 2xx to 5xx",
                bytes);
        require(!parsed->reply.lines.empty() && parsed->reply.lines.size() <= smtp::kReplyLines,
                "a reply has one line or more, within the limit", bytes);
        for (const auto& line : parsed->reply.lines) {
            require(line.size() <= smtp::kLineLimit, "a line within the limit", bytes);
        }
        auto extensions = smtp::extensions_of(parsed->reply);
        for (const auto& m : extensions.auth) {
            require(!m.empty(), "no empty mechanism", bytes);
        }
        rest.remove_prefix(parsed->consumed);
    }
}

void stuffed(std::string_view bytes) {
    const std::string out = smtp::dot_stuffed(bytes);
    require(out.size() >= 3 && out.compare(out.size() - 3, 3, ".\r\n") == 0,
            "the data ends with the end marker", bytes);
    const std::string_view body(out.data(), out.size() - 3);
    require(body.empty() || body.ends_with("\r\n"), "the body ends its last line", bytes);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n') {
            require(i > 0 && body[i - 1] == '\r', "every LF follows a CR", bytes);
        }
        if (body[i] == '\r') {
            require(i + 1 < body.size() && body[i + 1] == '\n', "every CR comes before an LF",
                    bytes);
        }
        const bool line_start = i == 0 || body[i - 1] == '\n';
        if (line_start && body[i] == '.') {
            require(i + 1 < body.size() && body[i + 1] == '.', "a line's leading dot is doubled",
                    bytes);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    replies(bytes);
    stuffed(bytes);
    return 0;
}
