// The link agent's JSON lines between the hub and its devices: an
// enrolment request as the hub reads it, a reply and a notice as a device
// reads them. Whatever reads is written back as one line that reads the
// same. The first byte picks the record.

#include <cstdint>
#include <string>
#include <string_view>

#include "invites/wire.hpp"
#include "support/check.hpp"

namespace {

namespace invites = pelko::link::invites;
using pelko::fuzz::require;

std::string_view without_line_feed(const std::string& line) {
    require(!line.empty() && line.back() == '\n', "a written line ends with a line feed", line);
    std::string_view body(line);
    body.remove_suffix(1);
    require(body.find('\n') == std::string_view::npos, "a written line holds one line feed", line);
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            if (auto request = invites::EnrolRequest::parse(line)) {
                const std::string again = request->line();
                auto back = invites::EnrolRequest::parse(without_line_feed(again));
                require(back && back->key == request->key, "a request reads back", again);
            }
            break;
        case 1:
            if (auto reply = invites::EnrolReply::parse(line)) {
                const std::string again = reply->line();
                auto back = invites::EnrolReply::parse(without_line_feed(again));
                require(back && back->ok == reply->ok && back->code == reply->code,
                        "a reply reads back", again);
            }
            break;
        default:
            if (auto notice = invites::Notice::parse(line)) {
                const std::string again = notice->line();
                auto back = invites::Notice::parse(without_line_feed(again));
                require(back && back->next_hub.reveal() == notice->next_hub.reveal(),
                        "a notice reads back", again);
            }
            break;
    }
    return 0;
}
