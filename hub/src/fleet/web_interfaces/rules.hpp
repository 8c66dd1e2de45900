#pragma once

// The address rule of web interfaces, which the suggestions also put every
// HTTP check's URL through.

#include <expected>
#include <string>
#include <string_view>

#include "api_errors.hpp"
#include "url/url.hpp"

namespace hub::fleet::web_interfaces::rules {

inline constexpr std::size_t kUrlBytes = 2048;
inline constexpr std::size_t kLabelCharacters = 100;

struct ParsedUrl {
    std::string text;  // trimmed, otherwise exactly as typed
    url::Url url;
};

// One problem on the path "url" when the text is no http(s) address with a
// host and without user info or fragment.
std::expected<ParsedUrl, api_errors::FieldError> parse_url(std::string_view text);

// The host as the URL Standard writes it, cut to the label's length.
std::string host_label(const url::Url& u);

}  // namespace hub::fleet::web_interfaces::rules
