#pragma once

// The browser's road through the making of the hub's GitHub App: five plain
// routes under /connect/github that bind one browser to the attempt by a
// cookie, hand the manifest to GitHub, take GitHub's two returns and answer
// every step with a small page or a redirect, every answer with protective
// headers.

#include <optional>
#include <string>
#include <string_view>

#include "engine/sources/registration/attempts.hpp"
#include "engine/sources/registration/pages.hpp"
#include "engine/sources/sources.hpp"
#include "http/router.hpp"

namespace hub::engine::sources::registration::routes {

inline constexpr std::string_view cookie_name = "__Host-pelko-connect";
inline constexpr std::string_view cookie_attributes = "Path=/; Secure; HttpOnly; SameSite=Lax";
inline constexpr long cookie_lifetime_seconds = 3600;

// What every request of the flow shares; copies share everything.
struct GithubFlow {
    Scheduling scheduling;
    std::string origin;  // the hub's public origin
    Attempts attempts;
};

// The connect cookie's Set-Cookie value for the token; nothing when it
// would not be a valid header value.
std::optional<std::string> set_cookie(std::string_view token);
// The value that clears it.
std::string cleared_cookie();

// 303 to `address`, with the cookie when given; 500 `TryLater` for an
// address that is no valid header value.
http::Response see_other(std::string_view address, std::optional<std::string> cookie);
// A notice page.
http::Response page(boost::beast::http::status status, pages::Notice kind);
// A notice page that also clears the connect cookie.
http::Response last(boost::beast::http::status status, pages::Notice kind);

// The protective headers, and the default referrer and content policies
// unless the answer has its own.
void protect(http::Response& response);

http::Router router(GithubFlow flow);

}  // namespace hub::engine::sources::registration::routes
