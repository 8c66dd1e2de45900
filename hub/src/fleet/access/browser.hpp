#pragma once

// The browser session cookie "__Host-pelko" and the same-origin verdict:
// only a request from a page under the hub's public origin may use the
// cookie or start a browser session.

#include <optional>
#include <string>
#include <string_view>

#include "fleet/access/origin.hpp"
#include "http/exchange.hpp"

namespace hub::fleet::access::browser {

inline constexpr std::string_view cookie_name = "__Host-pelko";
inline constexpr std::string_view cookie_attributes = "Path=/; Secure; HttpOnly; SameSite=Strict";
inline constexpr long cookie_lifetime_seconds = 604800;
// The device mark's cookie (see device_marks), which outlives the session's.
inline constexpr std::string_view mark_cookie_name = "__Host-pelko-mark";

// A Set-Cookie value. A sensitive one must never be logged nor kept in a
// header compression table.
struct SetCookie {
    std::string value;
    bool sensitive = false;
};

// Starts a browser session holding the token.
SetCookie signed_in(std::string_view token);
// Ends a browser session.
SetCookie signed_out();

namespace cookie {
// The value of the one cookie of this name in the request's Cookie headers;
// nothing when it is missing, repeated, empty or the headers are unusable.
std::optional<std::string_view> single(const http::RequestHead& headers, std::string_view name);
}  // namespace cookie

// In a browser sign-in's data, from a request of the hub's own pages: the
// device mark's cookie as it came.
struct MarkCookie {
    std::string value;
};

// Marker in a GraphQL request's data: the request came from the public origin.
struct SameOrigin {
    // Exactly one Origin header, byte for byte the public origin.
    static bool of(const http::RequestHead& headers, const origin::PublicOrigin& origin);
};

// Visible ASCII (0x20..0x7E) and tab only.
bool visible_ascii(std::string_view value);

}  // namespace hub::fleet::access::browser
