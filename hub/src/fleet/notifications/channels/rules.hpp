#pragma once

// The rules every channel kind shares: the https URL rule, the server
// address rule (an https origin and nothing after it), and the small text
// tests the kinds' rules are made of.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api_errors.hpp"
#include "url/url.hpp"

namespace hub::fleet::notifications::channels::rules {

using api_errors::FieldError;

// The public ntfy service: the default server of an ntfy channel and the
// example of the server address message.
inline constexpr std::string_view kPublicNtfyServer = "https://ntfy.sh";

inline constexpr std::size_t kUrlLimit = 2048;

// "Use at most {limit} characters."
std::string at_most(std::size_t limit);

// The URL, or one problem at `path`: empty, too long (in bytes), white
// space or hidden characters, unparsable, not https, no host, a user name.
std::expected<url::Url, FieldError> https_url(std::string_view path, std::string_view text);

// The server's origin ("https://host", ":port" unless 443), or the problem
// at `path`; a path other than "/", a query or a fragment is refused.
std::expected<std::string, FieldError> server_origin(std::string_view path, std::string_view text);

bool is_utf8(std::string_view bytes);
// Unicode scalar values of valid UTF-8.
std::size_t characters(std::string_view text);
// Below U+0020 (tab included unless allowed) or U+007F to U+009F.
bool has_control(std::string_view text, bool tab_allowed = false);
// Unicode White_Space at both ends removed.
std::string_view trimmed(std::string_view text);

}  // namespace hub::fleet::notifications::channels::rules
