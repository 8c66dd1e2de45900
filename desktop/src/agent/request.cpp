// The two arguments of agent_install: the hub's enrolment code and the hub's
// origin, both refused unless they have exactly the form the agent takes.

#include "agent/agent.hpp"
#include "encoding/text.hpp"
#include "url/url.hpp"

namespace pelko_desktop::agent::request {
namespace {

constexpr std::string_view code_prefix = "pelko_enrol_";
constexpr std::size_t code_size = 34;
constexpr std::string_view https_prefix = "https://";

bool code_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Unicode white space and control characters.
bool blank_or_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || encoding::text::is_white_space(c);
}

}  // namespace

std::optional<EnrolmentCode> EnrolmentCode::parse(std::string_view text) {
    if (text.size() != code_size || !text.starts_with(code_prefix)) {
        return std::nullopt;
    }
    for (const char c : text.substr(code_prefix.size())) {
        if (!code_byte(c)) {
            return std::nullopt;
        }
    }
    return EnrolmentCode(Wiped(std::string(text)));
}

std::optional<HubOrigin> HubOrigin::parse(std::string_view text) {
    if (!text.starts_with(https_prefix) || text.size() <= https_prefix.size()) {
        return std::nullopt;
    }
    // A path, query, fragment or user, and a trailing "/", are refused before
    // the parser could make something of them.
    for (std::size_t at = https_prefix.size(); at < text.size();) {
        const auto c = encoding::text::next_code_point(text, at);
        if (!c || blank_or_control(*c) || *c == '/' || *c == '?' || *c == '#' || *c == '@' ||
            *c == '\\') {
            return std::nullopt;
        }
    }
    auto parsed = url::parse(text);
    if (!parsed || parsed->scheme != "https" || !parsed->host ||
        url::serialize(*parsed->host).empty() || !parsed->username.empty() ||
        !parsed->password.empty() || parsed->port) {
        return std::nullopt;
    }
    return HubOrigin(parsed->browser_origin());
}

}  // namespace pelko_desktop::agent::request
