#pragma once

// Handing a request to the system: an address to the default browser, the
// Sharing settings (which this system has none of).

#include <expected>
#include <string>
#include <string_view>

namespace pelko_desktop::system_open {

// The address as the browser program gets it: parsed and serialised again,
// or the refusal's code ("url", "scheme", "userinfo", "host").
std::expected<std::string, std::string_view> browser_address(std::string_view text);

// system_browser_open after the caller check: blocking. The error is a code
// word ("url", "scheme", "userinfo", "host", "unavailable", "failed").
std::expected<void, std::string_view> open_in_browser(std::string_view text);

// open_in_browser on a worker of the blocking pool, for a caller that does
// not wait: the opener may take its time, and says itself when it failed.
void open_in_browser_later(std::string address);

// sharing_settings_open: always "unavailable" here, and nothing runs.
std::string_view sharing_settings_code();
std::string_view sharing_settings_message(std::string_view code);

}  // namespace pelko_desktop::system_open
